// Articles of the portal.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::articles {

// Binds the generic resource templates to articles. ArticlesResource holds only a row type and
// static constants, and it is the type argument from which the request, response, repository,
// service, controller and router aliases are made. Controller is the holder that the router and
// module are given beside it, and the constants after the aliases point at the template functions
// for this resource. ArticlesEntry ties the module type to its New and RegisterRoutes functions.
struct ArticlesResource {
    using Row = database::entity::Articles;
    static constexpr std::string_view Name = "Articles";
    static constexpr std::string_view BasePath = "/articles";
    // One entry naming two columns, not two entries: the comma is inside the string. In an index
    // over both, is_publish coming first lets the rows of one publish state be read already
    // ordered by published_at.
    static constexpr std::string_view Indexes[] = {"is_publish,published_at"};
    // The front page lists the published ones: their count is kept too.
    static constexpr std::string_view CountedBy = "is_publish";
    // Through takes the link table after the target table, then the link's two columns, this
    // side's first: article 7 reaches category 3 by a row of article_category_details with
    // article_id 7 and category_id 3.
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("created_by", "users", "created_by_id"),
        resource::ToMany("files", "article_files", "article_id"),
        resource::Through("categories", "article_categories", "article_category_details", "article_id", "category_id"),
    };
    static constexpr std::string_view Searchable[] = {"title", "description", "tags", "html_description"};
};

struct Controller {
    resource::Controller<ArticlesResource>* Articles = nullptr;
};

using ArticlesCreateRequest = resource::CreateRequest<ArticlesResource>;
using ArticlesUpdateRequest = resource::UpdateRequest<ArticlesResource>;
using ArticlesQueryRequest = resource::QueryRequest<ArticlesResource>;
using ArticlesResponse = resource::Response<ArticlesResource>;
using ArticlesRepository = resource::Repository<ArticlesResource>;
using ArticlesService = resource::Service<ArticlesResource>;
using ArticlesController = resource::Controller<ArticlesResource>;
using ArticlesRouter = resource::Router<ArticlesResource, Controller>;
using ArticlesModule = resource::Module<ArticlesResource, Controller, &Controller::Articles>;

inline constexpr auto ArticlesResponseMapper = &resource::ResponseMapper<ArticlesResource>;
inline constexpr auto NewArticlesRepository = &resource::NewRepository<ArticlesResource>;
inline constexpr auto NewArticlesService = &resource::NewService<ArticlesResource>;
inline constexpr auto NewArticlesController = &resource::NewController<ArticlesResource>;
inline constexpr auto NewController = &ArticlesModule::Wrap;
inline constexpr auto NewArticlesRouter = &resource::NewRouter<ArticlesResource, Controller>;
inline constexpr auto NewArticlesModule = &ArticlesModule::New;
inline constexpr auto RegisterArticlesRoutes = &ArticlesModule::RegisterRoutes;

// This resource as the registry lists it.
using ArticlesEntry = resource::Entry<ArticlesModule, NewArticlesModule, RegisterArticlesRoutes>;

}  // namespace app::module::articles
