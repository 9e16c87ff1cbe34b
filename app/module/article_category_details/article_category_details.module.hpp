// Links between one article and one category.
#pragma once

#include "app/database/entity/entities.hpp"
#include "app/module/resource/resource.hpp"

namespace app::module::article_category_details {

// Describes the link table as a resource in its own right, with its own path and record type,
// although the categories also reach articles through the same rows.
struct ArticleCategoryDetailsResource {
    using Row = database::entity::ArticleCategoryDetails;
    static constexpr std::string_view Name = "ArticleCategoryDetails";
    static constexpr std::string_view BasePath = "/article-category-details";
    // Both ends are single because a row holds one id for each: article_id 9 with category_id 3
    // leads to article 9 and to category 3. The categories' "articles" relation names the same two
    // columns, so a renamed column has to change in both descriptors.
    static constexpr resource::RelationOf Relations[] = {
        resource::ToOne("article", "articles", "article_id"),
        resource::ToOne("category", "article_categories", "category_id"),
    };
};

// Shares its name with the holder in the categories module and is kept apart only by the
// namespace.
struct Controller {
    // Starts null and is a raw pointer, so destroying the holder does not delete the controller;
    // it has to be set before anything dereferences it.
    resource::Controller<ArticleCategoryDetailsResource>* ArticleCategoryDetails = nullptr;
};

using ArticleCategoryDetailsCreateRequest = resource::CreateRequest<ArticleCategoryDetailsResource>;
using ArticleCategoryDetailsUpdateRequest = resource::UpdateRequest<ArticleCategoryDetailsResource>;
using ArticleCategoryDetailsQueryRequest = resource::QueryRequest<ArticleCategoryDetailsResource>;
using ArticleCategoryDetailsResponse = resource::Response<ArticleCategoryDetailsResource>;
using ArticleCategoryDetailsRepository = resource::Repository<ArticleCategoryDetailsResource>;
using ArticleCategoryDetailsService = resource::Service<ArticleCategoryDetailsResource>;
using ArticleCategoryDetailsController = resource::Controller<ArticleCategoryDetailsResource>;
using ArticleCategoryDetailsRouter = resource::Router<ArticleCategoryDetailsResource, Controller>;
using ArticleCategoryDetailsModule = resource::Module<ArticleCategoryDetailsResource, Controller, &Controller::ArticleCategoryDetails>;

// Taking the address of a specific instantiation gives a function pointer, and `inline` lets many
// source files include this header while sharing one definition.
inline constexpr auto ArticleCategoryDetailsResponseMapper = &resource::ResponseMapper<ArticleCategoryDetailsResource>;
inline constexpr auto NewArticleCategoryDetailsRepository = &resource::NewRepository<ArticleCategoryDetailsResource>;
inline constexpr auto NewArticleCategoryDetailsService = &resource::NewService<ArticleCategoryDetailsResource>;
inline constexpr auto NewArticleCategoryDetailsController = &resource::NewController<ArticleCategoryDetailsResource>;
// Taken from the module alias, unlike the constants around it, because that alias already binds
// both the resource and the holder's slot.
inline constexpr auto NewController = &ArticleCategoryDetailsModule::Wrap;
inline constexpr auto NewArticleCategoryDetailsRouter = &resource::NewRouter<ArticleCategoryDetailsResource, Controller>;
// Used with the next constant as a template argument of the registry entry, so neither can become
// a value set at run time.
inline constexpr auto NewArticleCategoryDetailsModule = &ArticleCategoryDetailsModule::New;
inline constexpr auto RegisterArticleCategoryDetailsRoutes = &ArticleCategoryDetailsModule::RegisterRoutes;

// This resource as the registry lists it.
using ArticleCategoryDetailsEntry = resource::Entry<ArticleCategoryDetailsModule, NewArticleCategoryDetailsModule, RegisterArticleCategoryDetailsRoutes>;

}  // namespace app::module::article_category_details
