/*
 * Writes the JSON envelope, either whole from a Response or in pieces around a list's rows, and
 * turns errors into it. Both ways start with the same head, which keeps their bytes alike. An
 * error's type decides its status and messages, and the answer then goes out through Resp like a
 * successful one.
 */
#include "utils/response/response.hpp"

#include "platform/pg/pg.hpp"
#include "utils/validator/validator.hpp"

namespace utils::response {

namespace {
// Everything up to the data: success, code, messages.
void WriteHead(platform::json::Writer& w, bool success, int code, const std::vector<boost::json::value>& messages) {
    w.BeginObject();
    w.Key("success");
    w.Bool(success);
    w.Key("code");
    w.Int(code);
    w.Key("messages");
    platform::json::Write(w, messages);
}

// The code comes apart from r because Resp turns 0 into 200, while Write passes r.Code as it
// stands.
void WriteEnvelope(platform::json::Writer& w, const Response& r, int code) {
    WriteHead(w, r.Success, code, r.Messages);
    if (r.Data.HasValue()) {
        w.Key("data");
        r.Data.WriteTo(w);
    }
    if (r.Meta.HasValue()) {
        w.Key("meta");
        r.Meta.WriteTo(w);
    }
    w.EndObject();
}
}  // namespace

void Write(platform::json::Writer& w, const Response& r) { WriteEnvelope(w, r, r.Code); }

RowsEnvelope::RowsEnvelope(std::string& out, const boost::json::value& message) : w_(out) {
    WriteHead(w_, false, 200, {message});
}

// Call once, after the last row: with no rows the "data" key is still unwritten, otherwise the
// array Row opened must be closed.
void RowsEnvelope::End(const platform::json::Any& meta) {
    if (rows_ == 0) {
        w_.Key("data");
        w_.Null();
    } else {
        w_.EndArray();
    }
    w_.Key("meta");
    meta.WriteTo(w_);
    w_.EndObject();
}

std::string Error::Text() const {
    // Encoding a string would put it in quotes, so it is returned bare.
    if (Message.is_string()) return std::string(Message.get_string());
    return platform::json::Encode(Message);
}

platform::Err Resp(platform::http::Ctx& c, const Response& r) {
    const int code = r.Code == 0 ? 200 : r.Code;
    c.Status(code);
    c.Type("application/json");
    std::string& body = c.ResponseBody();
    // Drops what was written to the body before, so the envelope stands alone in it.
    body.clear();
    platform::json::Writer w(body);
    WriteEnvelope(w, r, code);
    return {};
}

std::map<std::string, std::string> removeTopStruct(const std::map<std::string, std::string>& fields) {
    std::map<std::string, std::string> out;
    for (const auto& [key, message] : fields) {
        const size_t dot = key.find('.');
        // "User.Address.City" becomes "Address.City"; keys that become equal keep the message of
        // the last in map order.
        out[dot == std::string::npos ? key : key.substr(dot + 1)] = message;
    }
    return out;
}

namespace {
platform::Err Answer(platform::http::Ctx& c, const platform::Err& err) {
    Response r;
    r.Code = 500;
    if (const auto* v = err.As<validator::ValidationErrors>()) {
        r.Code = 422;
        std::map<std::string, std::string> fields;
        // Keyed by namespace, so of several errors for one field the last one's message stays.
        for (const auto& fe : v->Errors) fields[fe.Namespace] = validator::Trans.Translate(fe);
        boost::json::object obj;
        for (const auto& [k, m] : removeTopStruct(fields)) obj[k] = m;
        r.Messages.emplace_back(std::move(obj));
    } else if (const auto* h = err.As<platform::http::HttpError>()) {
        r.Code = h->Status();
        r.Messages.emplace_back(h->Text());
    } else if (const auto* e = err.As<Error>()) {
        r.Code = e->Code;
        r.Messages.push_back(e->Message);
    } else if (err.As<platform::pg::StreamsBusy>()) {
        r.Code = 503;  // to be asked again: the connections for whole lists are all in use
        r.Messages.emplace_back(err.Text());
    } else {
        r.Messages.emplace_back(err.Text());
    }
    return Resp(c, r);
}
}  // namespace

platform::http::ErrorHandlerFn ErrorHandler(ErrorLog log) {
    if (!log) return Answer;
    return [log = std::move(log)](platform::http::Ctx& c, const platform::Err& err) {
        // Runs before the answer, so the log sees the context before Answer sets its status and
        // body.
        log(c, err);
        return Answer(c, err);
    };
}

}  // namespace utils::response
