/*
 * Checks the order in which middlewares wrap a body, the spans Trace produces, PEM output, the
 * parser's rules and texts, the bash completion script, and the mapping of gRPC statuses to
 * errors. The Trace tests swap the process-wide tracer provider for one that records spans and put
 * the old one back afterwards. Parser and completion tests build a fresh Tree, pass argument lists
 * to it and then look at the captured output, the warnings and the bodies that ran. The completion
 * test needs bash and a writable /tmp, since it sources the generated script in a real shell.
 */
#include "internal/cli/internal/command/toolkit.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/format.h"
#include "internal/cli/internal/command/rpc.h"
#include "trace/sdk.h"

namespace klev::command {
namespace {

using Args = std::vector<std::string>;

TEST(WrapRunnerTest, FirstMiddlewareIsOutermost) {
  std::vector<std::string> order;
  auto mw = [&](std::string name) -> Middleware {
    // name is captured by value because the parameter of mw is gone when the closures run; order
    // is captured by reference so that both layers and the body append to one list.
    return [&order, name](Runner next) -> Runner {
      return [&order, name, next](Command& c, const Args& a) {
        order.push_back(name + ">");
        base::Error err = next(c, a);
        order.push_back("<" + name);
        return err;
      };
    };
  };
  Runner body = [&](Command&, const Args&) {
    order.push_back("body");
    return base::Error();
  };
  Command cmd("x");
  ASSERT_TRUE(WrapRunner(body, {mw("A"), mw("B")})(cmd, {}).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"A>", "B>", "body", "<B", "<A"}));
  order.clear();
  ASSERT_TRUE(WrapRunner(body, {})(cmd, {}).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"body"}));
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider in use is saved before it is replaced, since TearDown needs it to restore the
    // process's state. rec_ is shared with the new provider, which lets a test read the spans
    // after the command has finished.
    rec_ = std::make_shared<trace::SpanRecorder>();
    old_ = trace::GetTracerProvider();
    trace::SetTracerProvider(std::make_shared<trace::SdkTracerProvider>(
        trace::Resource{}, std::vector<std::shared_ptr<trace::SpanProcessor>>{rec_}));
  }
  void TearDown() override { trace::SetTracerProvider(old_); }

  // klev-agent config, whose body is Trace(body).
  base::Error Run(Runner body, base::Context ctx = base::Background()) {
    // config is placed under a root because Trace takes the span's name from the command path; on
    // its own the command could not give "klev-agent config".
    auto root = New("klev-agent", "", "", [](Command&, const Args&) { return base::Error(); });
    root->AddCommand(New("config", "", "", WrapRunner(std::move(body), {Trace})));
    return root->Execute(ctx, {"config"});
  }

  std::shared_ptr<trace::SpanRecorder> rec_;
  trace::TracerProviderPtr old_;
};

TEST_F(TraceTest, NewRootClientSpanNamedByCommandPath) {
  // A span in the caller's context is not the parent.
  auto [parent_ctx, parent] =
      trace::GetTracerProvider()->GetTracer("t")->Start(base::Background(), "outer");
  // Filled in by the body, so the span context it saw can be compared with the span recorded after
  // the run.
  trace::SpanContext seen;
  ASSERT_TRUE(Run(
                  [&](Command& c, const Args&) {
                    seen = trace::SpanContextFromContext(c.Context());
                    return base::Error();
                  },
                  parent_ctx)
                  .ok());
  auto spans = rec_->Named("klev-agent config");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].kind, trace::SpanKind::Client);
  EXPECT_FALSE(spans[0].HasParent());
  // A child would share the trace id of "outer", whose context is passed to Execute, so a
  // different id shows that a new trace was started.
  EXPECT_NE(spans[0].context.trace_id, parent->GetSpanContext().trace_id);
  EXPECT_EQ(spans[0].context.span_id, seen.span_id) << "the body sees the span";
  EXPECT_EQ(spans[0].status.code, trace::StatusCode::Ok);
}

TEST_F(TraceTest, CancelCauseOnCancelledResult) {
  // The context is cancelled before the run, so the body finds Err() already set. The error text
  // holds only the general reason, which means the attribute's text must have come from the
  // context's cause.
  auto [ctx, cancel] = base::WithCancelCause(base::Background());
  cancel(base::New("received signal: interrupt"));
  base::Error err = Run(
      [](Command& c, const Args&) { return base::Errorf("waiting: %w", c.Context().Err()); }, ctx);
  EXPECT_EQ(err.Message(), "waiting: context canceled");
  auto spans = rec_->Named("klev-agent config");
  ASSERT_EQ(spans.size(), 1u);
  ASSERT_NE(spans[0].Attr("context.cancel_cause"), nullptr);
  EXPECT_EQ(std::get<std::string>(spans[0].Attr("context.cancel_cause")->value),
            "received signal: interrupt");
  EXPECT_EQ(spans[0].status.code, trace::StatusCode::Error);
  EXPECT_EQ(spans[0].status.description, "waiting: context canceled");

  // Another error carries no cause.
  rec_->Reset();
  // The same cancelled context is used again, so the missing attribute shows that the returned
  // error decides, not the state of the context.
  EXPECT_FALSE(Run([](Command&, const Args&) { return base::New("boom"); }, ctx).ok());
  EXPECT_EQ(rec_->Named("klev-agent config").at(0).Attr("context.cancel_cause"), nullptr);
}

TEST_F(TraceTest, ThrowingBodyIsRecordedAndRethrown) {
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void and would not convert to a Runner.
  EXPECT_THROW(Run([](Command&, const Args&) -> base::Error { throw std::runtime_error("bad"); }),
               std::runtime_error);
  auto spans = rec_->Named("klev-agent config");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].status.code, trace::StatusCode::Error);
  EXPECT_EQ(spans[0].status.description, "panicked");
  ASSERT_EQ(spans[0].events.size(), 1u);
  EXPECT_EQ(spans[0].events[0].name, "exception");
  const auto* msg = trace::Find(spans[0].events[0].attributes, "exception.message");
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(std::get<std::string>(msg->value), "bad");
  const auto* escaped = trace::Find(spans[0].events[0].attributes, "exception.escaped");
  ASSERT_NE(escaped, nullptr);
  EXPECT_EQ(std::get<bool>(escaped->value), false);
}

TEST(PrintPEMTest, WritesAllBlocksOrNothing) {
  Command cmd("sign");
  std::ostringstream out;
  cmd.SetOut(&out);
  pemutil::Block a{"CERTIFICATE", {}, {}}, b{"CERTIFICATE", {}, {}};
  a.bytes = base::SecretBytes(std::string_view("\x01\x02\x03"));
  b.bytes = base::SecretBytes(std::string_view("\x04"));
  ASSERT_TRUE(PrintPEM(cmd, {a, b}).ok());
  EXPECT_EQ(out.str(), pemutil::Encode(a) + pemutil::Encode(b));
  out.str("");
  ASSERT_TRUE(PrintPEM(cmd, {}).ok());
  EXPECT_EQ(out.str(), "");
  // The good block comes first in the call below, so writing block by block would leave its text
  // in out and fail the last check.
  pemutil::Block bad{"X", {{"a:b", "c"}}, {}};
  base::Error err = PrintPEM(cmd, {a, bad});
  EXPECT_EQ(err.Message(),
            "failed encoding PEM: pem: cannot encode a header key that contains a colon");
  EXPECT_EQ(out.str(), "");
}

// A small tree for the parser's rules and texts.
struct Tree {
  std::unique_ptr<Command> root;
  std::ostringstream out, err;
  std::vector<std::string> ran;

  // The root keeps pointers to out and err, and the record closure holds this, so a Tree has to
  // stay where it was constructed.
  Tree() {
    root = New("klev-agent", "agent", "klev-agent is the agent.",
               [](Command& c, const Args&) { return WriteOut(c, c.UsageString()); });
    root->SetOut(&out);
    root->SetErr(&err);
    auto record = [this](Command& c, const Args& a) {
      // A run is noted as the command path followed by the arguments the body received. Parsed
      // flags are not among them: "sign id --format der" leaves "klev-agent sign id".
      std::string r = c.CommandPath();
      for (const auto& x : a) r += " " + x;
      ran.push_back(r);
      return base::Error();
    };
    auto& sign = root->AddCommand(New("sign <permanent-identifier>", "Sign a certificate", "", record));
    sign.args = ExactArgs(1);
    sign.Flags().Enum("format", "pem", {"pem", "der"}, "The output `format`.");
    sign.Flags().String("old", "", "An old flag.");
    sign.Flags().MarkDeprecated("old", "use --format instead");
    auto& renew = root->AddCommand(New("renew [endpoint...]", "Renew", "", record));
    renew.args = MaximumNArgs(1);
    auto& proxy = root->AddCommand(New("proxy", "A proxy", "", record));
    // With parsing off, tokens such as -h and -- reach the body as plain arguments instead of
    // being taken by the parser.
    proxy.disable_flag_parsing = true;
    auto& diag = root->AddCommand(New("diag", "Diagnostics", "", record));
    diag.hidden = true;
    AddHelpAndCompletion(*root);
  }
  base::Error Exec(Args args) { return root->Execute(base::Background(), args); }
};

TEST(ParserTest, Rules) {
  // A case has either an error text and an empty ran, or an empty error and the one line expected
  // in ran. A rejected command line must therefore run no body at all.
  struct Case {
    Args args;
    std::string err;  // empty: success
    std::string ran;
  } cases[] = {
      {{"sign"}, "accepts 1 arg(s), received 0", ""},
      {{"sign", "a", "b"}, "accepts 1 arg(s), received 2", ""},
      {{"sign", "id", "--format", "der"}, "", "klev-agent sign id"},
      {{"sign", "id", "--format", "txt"},
       "invalid argument \"txt\" for \"--format\" flag: must be one of \"pem\", \"der\"", ""},
      {{"renew", "a", "b"}, "accepts at most 1 arg(s), received 2", ""},
      {{"renew"}, "", "klev-agent renew"},
      {{"proxy", "--x", "-h", "--", "y"}, "", "klev-agent proxy --x -h -- y"},
      {{"diag", "a"}, "", "klev-agent diag a"},
      {{"nope"}, "unknown command \"nope\" for \"klev-agent\"", ""},
      {{"--nope"}, "unknown flag: --nope", ""},
  };
  for (const auto& c : cases) {
    // A new Tree for each case keeps recorded runs and parsed flag values from carrying over to
    // the next.
    Tree t;
    base::Error err = t.Exec(c.args);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.args[0];
    EXPECT_EQ(t.ran, c.err.empty() ? std::vector<std::string>{c.ran} : std::vector<std::string>{})
        << c.args[0];
  }
}

TEST(ParserTest, DeprecatedFlagWarnsAndWorks) {
  Tree t;
  ASSERT_TRUE(t.Exec({"sign", "id", "--old", "v"}).ok());
  // The warning goes to the error stream, so it does not mix with the command's output. The flag
  // still stores its value, but the usage text leaves it out.
  EXPECT_EQ(t.err.str(), "Flag --old has been deprecated, use --format instead\n");
  EXPECT_EQ(t.root->Find({"sign"})->Flags().GetString("old"), "v");
  EXPECT_EQ(t.root->Find({"sign"})->UsageString().find("--old"), std::string::npos);
}

TEST(ParserTest, HelpListsInOrderAndHidesHidden) {
  Tree t;
  ASSERT_TRUE(t.Exec({}).ok());
  std::string help = t.out.str();
  // The two leading spaces and the trailing one aim at a row of the command list rather than the
  // same word inside a sentence.
  size_t sign = help.find("  sign "), renew = help.find("  renew "), proxy = help.find("  proxy "),
         completion = help.find("  completion "), helpcmd = help.find("  help ");
  EXPECT_NE(sign, std::string::npos) << help;
  EXPECT_LT(sign, renew);
  EXPECT_LT(renew, proxy);
  EXPECT_LT(proxy, completion);
  EXPECT_LT(completion, helpcmd);
  EXPECT_EQ(help.find("diag"), std::string::npos);

  // A second tree is used because the first one's out already holds the root's help.
  Tree h;
  ASSERT_TRUE(h.Exec({"help", "sign"}).ok());
  EXPECT_EQ(h.out.str(), h.root->Find({"sign"})->UsageString());
}

TEST(CompletionTest, BashCompletesTheTree) {
  Tree t;
  ASSERT_TRUE(t.Exec({"completion", "bash"}).ok());
  std::string script = t.out.str();
  // mkdtemp replaces the X characters in place, so the template has to be a writable array, not a
  // string literal.
  char tmpl[] = "/tmp/completion-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string path = dir + "/c.bash";
  std::ofstream(path) << script;
  auto complete = [&](const std::string& line) {
    // COMP_CWORD is the last index, which makes the final word of line the one being completed:
    // "klev-agent s" has two words and gives 1. The script is passed to bash in single quotes, so
    // line may contain double quotes but no single ones.
    std::string cmd = "bash -c 'source " + path +
                      "; COMP_WORDS=(" + line + "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); "
                      "__klev_agent_complete; echo \"${COMPREPLY[*]}\"'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  // An empty last word matches every candidate, so the whole list appears in the order the
  // commands were added, with --help at the end.
  EXPECT_EQ(complete("klev-agent \"\""), "sign renew proxy completion help --help\n");
  EXPECT_EQ(complete("klev-agent s"), "sign\n");
  EXPECT_EQ(complete("klev-agent sign --f"), "--format\n");
  // Here the first word has moved path to " completion", so the candidates come from that command
  // and not from the root.
  EXPECT_EQ(complete("klev-agent completion b"), "bash\n");
  EXPECT_EQ(complete("klev-agent d"), "\n") << "hidden commands are not offered";
  std::filesystem::remove_all(dir);
}

TEST(RPCTest, StatusAsError) {
  base::Context bg;
  EXPECT_TRUE(FromStatus(grpc::Status::OK, bg).ok());
  base::Error err = FromStatus(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                            "agent is not ready"), bg);
  EXPECT_EQ(err.Message(), "rpc error: code = FailedPrecondition desc = agent is not ready");
  // Code has to find the status code through the wrapping; an error that never came from a status
  // gives UNKNOWN.
  EXPECT_EQ(Code(base::Errorf("wrapped: %w", err)), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(Code(base::New("x")), grpc::StatusCode::UNKNOWN);
  auto [ctx, cancel] = base::WithTimeout(bg, std::chrono::nanoseconds(1));
  // Waiting here makes sure the context has ended before FromStatus looks at it, however the
  // one-nanosecond timer is scheduled.
  ctx.Done().Wait();
  // A call ended by the context's end reports the context's reason, whether
  // the call saw its own deadline or our cancellation.
  for (auto code : {grpc::StatusCode::DEADLINE_EXCEEDED, grpc::StatusCode::CANCELLED}) {
    // Both the code and the text come from the context: a CANCELLED status is also reported as
    // DeadlineExceeded, and the status's own "Deadline Exceeded" wording is replaced.
    EXPECT_EQ(FromStatus(grpc::Status(code, "Deadline Exceeded"), ctx).Message(),
              "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  }
  cancel();
  auto [cancelled, cancel2] = base::WithCancel(bg);
  cancel2();
  EXPECT_EQ(FromStatus(grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"), cancelled).Message(),
            "rpc error: code = Canceled desc = context canceled");
  // A refusal of the server's own stays as it came while the context lives.
  EXPECT_EQ(FromStatus(grpc::Status(grpc::StatusCode::CANCELLED, "gone"), bg).Message(),
            "rpc error: code = Canceled desc = gone");
  // A code gRPC does not name, inside the range its enumeration can hold.
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(20)), "Code(20)");
}

// The cancellation runs on the cancelling thread and may meet the end of
// the call on this one.
TEST(RPCTest, CancelRacingTheEndOfACall) {
  // The overlap depends on timing, so it is tried 2000 times. There is no expectation to check; a
  // round succeeds when both threads finish normally.
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The call is created and destroyed in its own block before the join, so its destructor can
    // run while the other thread is still cancelling.
    std::thread t(cancel);
    { CallContext call(ctx); }
    t.join();
  }
}

}  // namespace
}  // namespace klev::command
