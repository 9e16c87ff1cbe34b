// The service of the resource pattern: rows mapped to response records,
// requests to rows, and the writes logged.
#pragma once

#include "app/module/resource/records.hpp"
#include "app/module/resource/repository.hpp"
#include "config/logger/logger.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::module::resource {

// Sits between the controller and the repository: reads pass the repository's rows through
// ResponseMapper, while Save and Update turn the request into a row before handing it down. The
// repository is held by reference and must outlive the service. Failures come back as an Err in
// the result, beside the data.
template <class R>
class Service {
public:
    using Row = typename R::Row;
    using List = Result<std::vector<Response<R>>, Pagination>;
    using Continued = Result<std::vector<Response<R>>, std::string>;
    using Streamed = typename Repository<R>::Streamed;
    using One = Result<std::optional<Response<R>>>;
    Service(Repository<R>& repo, config::logger::Logger log) : Repo(repo), Log(std::move(log)) {}

    // An error does not skip the mapping: whatever rows came back are mapped and err is returned
    // beside them, so the caller checks err before it uses the list.
    asio::awaitable<List> All(QueryRequest<R> req) {
        auto [rows, paging, err] = co_await Repo.GetAll(std::move(req));
        co_return List{Responses(rows), paging, err};
    }

    // Works as All does, but the second part of the result is a string, passed on from the
    // repository unchanged.
    asio::awaitable<Continued> After(QueryRequest<R> req) {
        auto [rows, next, err] = co_await Repo.GetAfter(std::move(req));
        co_return Continued{Responses(rows), std::move(next), err};
    }

    // Every row the request picks, as the rows arrive (mapped as they are written).
    asio::awaitable<Streamed> Stream(QueryRequest<R> req) { co_return co_await Repo.Stream(std::move(req)); }

    asio::awaitable<One> Show(uint32_t id) {
        auto [row, err] = co_await Repo.FindOne(id);
        // The row is dereferenced only after this return, so FindOne has to give a row whenever it
        // gives no error.
        if (err) co_return One{std::nullopt, err};
        co_return One{ResponseMapper<R>(&*row), Err{}};
    }

    // `log` is the service's logger with the request's own fields.
    asio::awaitable<Err> Save(const CreateRequest<R>& req, const config::logger::Logger& log) {
        // Logged before the write, so the request is on record even when Create fails.
        log.Info().Any("data", req).Send();
        // A named local stays in the coroutine's frame until the awaited Create has finished.
        Row row = req.ToEntity();
        co_return co_await Repo.Create(row);
    }

    asio::awaitable<Err> Update(uint32_t id, const UpdateRequest<R>& req, const config::logger::Logger& log) {
        log.Info().Any("data", req).Send();
        // The id goes down as its own argument, beside the row built from the request.
        co_return co_await Repo.Update(id, req.ToEntity());
    }

    asio::awaitable<Err> Delete(uint32_t id) { co_return co_await Repo.Delete(id); }

    Repository<R>& Repo;
    config::logger::Logger Log;

private:
    // Keeps the order of the rows, and no rows give an empty list.
    static std::vector<Response<R>> Responses(const std::vector<Row>& rows) {
        std::vector<Response<R>> list;
        list.reserve(rows.size());
        for (const Row& row : rows) list.push_back(*ResponseMapper<R>(&row));
        return list;
    }
};

}  // namespace app::module::resource
