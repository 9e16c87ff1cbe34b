// The API documentation route: "/swagger/*".
#pragma once

#include "platform/http/ctx.hpp"

namespace docs::swagger {

platform::http::Handler Handler();

}  // namespace docs::swagger
