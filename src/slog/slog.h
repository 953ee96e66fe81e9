// The structured-logging facility: records with typed attributes, levels,
// loggers, the text and JSON handlers, fan-out and inline middlewares.
#pragma once

#include "slog/fanout.h"
#include "slog/handler.h"
#include "slog/json_handler.h"
#include "slog/level.h"
#include "slog/logger.h"
#include "slog/middleware.h"
#include "slog/record.h"
#include "slog/text_handler.h"
#include "slog/value.h"
#include "slog/writer.h"
