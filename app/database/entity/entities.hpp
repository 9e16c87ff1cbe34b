// The row records, one per table. Table and column names are the snake_case
// of the record and field names; `ID` is the bigserial primary key.
// CreatedAt/UpdatedAt are timestamptz columns defaulting to now(); other
// times are timestamp columns without zone.
#pragma once

#include "platform/core/record.hpp"
#include "platform/core/time.hpp"

#include <cstdint>
#include <string>

namespace app::database::entity {

using platform::Time;

// The struct is both the C++ value and the table's shape: a renamed field becomes a different
// column name, so HtmlDescription has to stay as it is for html_description to be found.
struct Articles {
    // The column is 64 bits wide but the field 32, so ids above 4294967295 do not fit in the
    // record.
    uint32_t ID = 0;
    std::string Title, Slug, Description, HtmlDescription;
    int32_t TypeId = 0;
    std::string Tags, ThumbnailPath, ThumbnailUrl, PageUrl;
    // Integer references default to 0. A bigserial starts at 1, so an unset reference matches no
    // generated id.
    int32_t CreatedById = 0, ShareCount = 0, ViewCount = 0, DownloadCount = 0, StatusId = 0;
    bool IsPublish = false;
    // Without a zone, unlike CreatedAt: PostgreSQL compares the two by reading this one in the
    // session's time zone. Nothing in the record ties it to IsPublish.
    Time PublishedAt;
    bool IsActive = false;
    Time CreatedAt, UpdatedAt;
};
// Lists the struct's fields again, in the same order. A field added to the struct has to be added
// here too to be part of the record.
PLATFORM_RECORD(Articles, (ID, Title, Slug, Description, HtmlDescription, TypeId, Tags, ThumbnailPath, ThumbnailUrl,
                           PageUrl, CreatedById, ShareCount, ViewCount, DownloadCount, StatusId, IsPublish, PublishedAt,
                           IsActive, CreatedAt, UpdatedAt))

struct ArticleCategories {
    uint32_t ID = 0;
    std::string Title, Description, ThumbnailPath, ThumbnailUrl;
    // A category without a parent keeps ParentId at 0, which no generated id equals.
    int32_t ParentId = 0, CreatedById = 0, StatusId = 0;
    bool IsPublish = false;
    Time PublishedAt;
    // Two separate flags with two columns, is_enabled and is_active. Both start false, so a new
    // record must set each one it needs.
    bool IsEnabled = false, IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(ArticleCategories, (ID, Title, Description, ThumbnailPath, ThumbnailUrl, ParentId, CreatedById, StatusId,
                                    IsPublish, PublishedAt, IsEnabled, IsActive, CreatedAt, UpdatedAt))

struct ArticleCategoryDetails {
    uint32_t ID = 0;
    // One row pairs one article with one category: an article in three categories takes three rows
    // here.
    int32_t ArticleId = 0, CategoryId = 0;
    bool IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(ArticleCategoryDetails, (ID, ArticleId, CategoryId, IsActive, CreatedAt, UpdatedAt))

struct ArticleFiles {
    uint32_t ID = 0;
    int32_t ArticleId = 0;
    // The pixel sizes and Size are text, not numbers. Sorted as plain text "1000" comes before
    // "200", so convert them before comparing or adding.
    std::string FilePath, FileUrl, FileName, FileThumbnail, FileAlt, WidthPixel, HeightPixel, Size;
    int32_t DownloadCount = 0, CreatedById = 0, StatusId = 0;
    bool IsPublish = false;
    Time PublishedAt;
    bool IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(ArticleFiles, (ID, ArticleId, FilePath, FileUrl, FileName, FileThumbnail, FileAlt, WidthPixel,
                               HeightPixel, Size, DownloadCount, CreatedById, StatusId, IsPublish, PublishedAt, IsActive,
                               CreatedAt, UpdatedAt))

struct Cities {
    uint32_t ID = 0;
    std::string CityName;
    // Becomes the column prov_id, which is shorter than the ProvinceId of UserLevels
    // (province_id). Queries over both tables must use each name as it is.
    int32_t ProvId = 0;
};
PLATFORM_RECORD(Cities, (ID, CityName, ProvId))

struct Districts {
    uint32_t ID = 0;
    // The short name is the column's name as well, dis_nam. Spelling it out here would make
    // statements ask for another column.
    std::string DisNam;
    int32_t CityId = 0;
};
PLATFORM_RECORD(Districts, (ID, DisNam, CityId))

struct Magazines {
    uint32_t ID = 0;
    std::string Title, Description, ThumbnailPath, ThumbnailUrl, PageUrl;
    // The default StatusId of 0 is not among the ids 1 to 3 seeded into master_statuses, so set it
    // before an insert that needs a known status.
    int32_t CreatedById = 0, StatusId = 0;
    bool IsPublish = false;
    Time PublishedAt;
    bool IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(Magazines, (ID, Title, Description, ThumbnailPath, ThumbnailUrl, PageUrl, CreatedById, StatusId,
                            IsPublish, PublishedAt, IsActive, CreatedAt, UpdatedAt))

struct MagazineFiles {
    uint32_t ID = 0;
    std::string Title, Description;
    // The row holds the owning magazine's id and a download count but, unlike ArticleFiles, no
    // path or URL.
    int32_t MagazineId = 0, DownloadCount = 0, StatusId = 0;
    bool IsPublish = false;
    Time PublishedAt;
    bool IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(MagazineFiles, (ID, Title, Description, MagazineId, DownloadCount, StatusId, IsPublish, PublishedAt,
                                IsActive, CreatedAt, UpdatedAt))

struct MasterMenus {
    uint32_t ID = 0;
    std::string Name, Description;
    // ParentMenuId left at 0 names no generated menu id, which suits a menu at the top level.
    int32_t ModuleId = 0, ParentMenuId = 0;
    std::string Icon;
    int32_t Position = 0, StatusId = 0;
    bool IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(MasterMenus, (ID, Name, Description, ModuleId, ParentMenuId, Icon, Position, StatusId, IsActive,
                              CreatedAt, UpdatedAt))

struct MasterModules {
    uint32_t ID = 0;
    std::string Name, Description, PathUrl;
    int32_t StatusId = 0;
    bool IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(MasterModules, (ID, Name, Description, PathUrl, StatusId, IsActive, CreatedAt, UpdatedAt))

struct MasterStatuses {
    // The seeder fills this record by position, as in {1, "Waiting", true}. Reordering these
    // fields or inserting one between them changes what those values land in.
    uint32_t ID = 0;
    std::string Name;
    bool IsActive = false;
};
// The seeder's hand-written INSERT names these three columns as well, so a change here has to be
// made there too.
PLATFORM_RECORD(MasterStatuses, (ID, Name, IsActive))

struct PpidDatas {
    uint32_t ID = 0;
    std::string Title, Description;
    int32_t CategoryId = 0, CreatedById = 0, StatusId = 0;
    bool IsPublish = false;
    Time PublishedAt;
    bool IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(PpidDatas, (ID, Title, Description, CategoryId, CreatedById, StatusId, IsPublish, PublishedAt, IsActive,
                            CreatedAt, UpdatedAt))

struct PpidDataFiles {
    uint32_t ID = 0;
    std::string Title;
    // Becomes ppid_data_id, though the table is ppid_datas: the singular is in the field name
    // itself and is not derived from the table.
    int32_t PpidDataId = 0;
    std::string Description, Unit, FileType;
    int32_t DownloadCount = 0, CreatedById = 0, StatusId = 0;
    bool IsPublish = false;
    Time PublishedAt;
    bool IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(PpidDataFiles, (ID, Title, PpidDataId, Description, Unit, FileType, DownloadCount, CreatedById,
                                StatusId, IsPublish, PublishedAt, IsActive, CreatedAt, UpdatedAt))

struct PpidDataCategories {
    uint32_t ID = 0;
    std::string Title, Description, Slug;
    bool IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(PpidDataCategories, (ID, Title, Description, Slug, IsActive, CreatedAt, UpdatedAt))

struct Provinces {
    uint32_t ID = 0;
    std::string ProvName;
    // Status is a plain number in the column status, where other records have a StatusId in
    // status_id.
    int32_t LocationId = 0, Status = 0;
    std::string Timezone;
};
PLATFORM_RECORD(Provinces, (ID, ProvName, LocationId, Status, Timezone))

struct UserLevels {
    uint32_t ID = 0;
    std::string Name, AliasName;
    // LevelNumber is a value of its own, while ParentLevelId holds an id. Level 2 under the row
    // with id 7 has LevelNumber 2 and ParentLevelId 7.
    int32_t LevelNumber = 0, ParentLevelId = 0, ProvinceId = 0;
    bool IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(UserLevels, (ID, Name, AliasName, LevelNumber, ParentLevelId, ProvinceId, IsActive, CreatedAt, UpdatedAt))

struct UserRoles {
    uint32_t ID = 0;
    std::string Name, Description, Code;
    int32_t LevelNumber = 0, StatusId = 0, CreatedById = 0;
    bool IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(UserRoles, (ID, Name, Description, Code, LevelNumber, StatusId, CreatedById, IsActive, CreatedAt,
                            UpdatedAt))

struct UserRoleAccesses {
    uint32_t ID = 0;
    int32_t UserRoleId = 0, MenuId = 0;
    // Each permission is a column of its own and starts false, so a record built with just its two
    // ids grants nothing and is not active either.
    bool IsViewEnabled = false, IsInsertEnabled = false, IsUpdateEnabled = false, IsDeleteEnabled = false,
         IsApprovalEnabled = false, IsAdminEnabled = false, IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(UserRoleAccesses, (ID, UserRoleId, MenuId, IsViewEnabled, IsInsertEnabled, IsUpdateEnabled,
                                   IsDeleteEnabled, IsApprovalEnabled, IsAdminEnabled, IsActive, CreatedAt, UpdatedAt))

struct Users {
    uint32_t ID = 0;
    // Text throughout, DateOfBirth and PhoneNumber included: the record checks no format, and a
    // leading zero in a number is kept.
    std::string Username, Email, Fullname, Address, PhoneNumber, WorkType, GenderType, IdentityType, IdentityNumber,
        DateOfBirth, LastEducation, KeycloakId;
    // UserLevelsId is plural and gives user_levels_id, while UserRoleId gives user_role_id.
    int32_t UserRoleId = 0, StatusId = 0, UserLevelsId = 0, CreatedById = 0;
    std::string ProfilePicturePath;
    bool IsActive = false;
    Time CreatedAt, UpdatedAt;
};
PLATFORM_RECORD(Users, (ID, Username, Email, Fullname, Address, PhoneNumber, WorkType, GenderType, IdentityType,
                        IdentityNumber, DateOfBirth, LastEducation, KeycloakId, UserRoleId, StatusId, UserLevelsId,
                        CreatedById, ProfilePicturePath, IsActive, CreatedAt, UpdatedAt))

}  // namespace app::database::entity
