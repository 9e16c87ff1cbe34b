// Article categories: a tree of categories through parent_id.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::article_categories {

// Describes the resource purely through a type alias and compile-time constants, so no instance is
// needed: the aliases below pass the type itself to the shared resource templates.
struct ArticleCategoriesResource {
    using Row = database::entity::ArticleCategories;
    static constexpr std::string_view Name = "ArticleCategories";
    static constexpr std::string_view BasePath = "/article-categories";
    // Optional, like Searchable below: the descriptor of the article_category_details link table
    // declares neither and goes through the same templates.
    static constexpr resource::DocumentedBodies Documented = resource::DocumentedBodies::CreateForBoth;
    // The first two entries read one column from opposite ends: a row with parent_id 7 has
    // category 7 as its parent and is one of category 7's children. The last goes through the link
    // table, where a row with category_id 3 and article_id 9 puts article 9 among the articles of
    // category 3. Tables and columns are plain strings, so a rename in the schema has to be
    // repeated here.
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("parent", "article_categories", "parent_id"),
        resource::ToMany("children", "article_categories", "parent_id"),
        resource::ToOne("created_by", "users", "created_by_id"),
        resource::Through("articles", "articles", "article_category_details", "category_id", "article_id"),
    };
    static constexpr std::string_view Searchable[] = {"title", "description"};
};

// Holds this module's controller in one slot. The slot's member pointer is a template argument of
// the module alias below, so renaming the field means changing that too.
struct Controller {
    resource::Controller<ArticleCategoriesResource>* ArticleCategories = nullptr;
};

using ArticleCategoriesCreateRequest = resource::CreateRequest<ArticleCategoriesResource>;
using ArticleCategoriesUpdateRequest = resource::UpdateRequest<ArticleCategoriesResource>;
using ArticleCategoriesQueryRequest = resource::QueryRequest<ArticleCategoriesResource>;
using ArticleCategoriesResponse = resource::Response<ArticleCategoriesResource>;
using ArticleCategoriesRepository = resource::Repository<ArticleCategoriesResource>;
using ArticleCategoriesService = resource::Service<ArticleCategoriesResource>;
using ArticleCategoriesController = resource::Controller<ArticleCategoriesResource>;
using ArticleCategoriesRouter = resource::Router<ArticleCategoriesResource, Controller>;
using ArticleCategoriesModule = resource::Module<ArticleCategoriesResource, Controller, &Controller::ArticleCategories>;

// Each constant fixes the template argument of a shared function, letting callers use a plain
// name.
inline constexpr auto ArticleCategoriesResponseMapper = &resource::ResponseMapper<ArticleCategoriesResource>;
inline constexpr auto NewArticleCategoriesRepository = &resource::NewRepository<ArticleCategoriesResource>;
inline constexpr auto NewArticleCategoriesService = &resource::NewService<ArticleCategoriesResource>;
inline constexpr auto NewArticleCategoriesController = &resource::NewController<ArticleCategoriesResource>;
inline constexpr auto NewController = &ArticleCategoriesModule::Wrap;
inline constexpr auto NewArticleCategoriesRouter = &resource::NewRouter<ArticleCategoriesResource, Controller>;
// This and the next constant are template arguments of the registry entry, so both must stay
// constant expressions.
inline constexpr auto NewArticleCategoriesModule = &ArticleCategoriesModule::New;
inline constexpr auto RegisterArticleCategoriesRoutes = &ArticleCategoriesModule::RegisterRoutes;

// This resource as the registry lists it.
using ArticleCategoriesEntry = resource::Entry<ArticleCategoriesModule, NewArticleCategoriesModule, RegisterArticleCategoriesRoutes>;

}  // namespace app::module::article_categories
