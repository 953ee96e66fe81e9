// The library header and the test frameworks, for the test programs that
// reach gRPC: most of them drive the agent through its schema.
#pragma once

#include "library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
