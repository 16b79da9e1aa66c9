// The service client as a whole: configuration and host choice, request engine, endpoints.
#pragma once

#include "service/api_config.hpp"
#include "service/api_error.hpp"
#include "service/endpoints.hpp"
#include "service/request_engine.hpp"
