// The library set, the wire code and the test frameworks, for the test
// programs whose sources reach gRPC (the others take none): they drive the
// agent through its schema, so here the wire code pays for its size.
#pragma once

#include "library.h"

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "corvane/admin.pb.h"
#include "corvane/config.pb.h"
#include "corvane/corvane.grpc.pb.h"
#include "corvane/corvane.pb.h"
#include "corvane/ipc.grpc.pb.h"
#include "corvane/ipc.pb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
