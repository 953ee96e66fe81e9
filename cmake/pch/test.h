// The library set and the test frameworks, for the test programs.
#pragma once

#include "library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
