/*
 * Exercises the CA error type through its public functions: how constructors and wrappers set the
 * status, the internal text and the public message, how a CA error already in a cause chain is
 * reused, and what the JSON and verbose forms show. Two small error types act as causes that
 * report a status or convert themselves, and one shared plain cause serves the identity checks. A
 * helper pulls the CA error out of a general error so that tests can read its fields.
 */
#include "certificates/errs/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"

namespace klev::errs {
namespace {

using ::testing::HasSubstr;

const base::Error ErrCause = base::New("the cause");

// An error that reports an HTTP status of its own.
class ConflictError final : public base::ErrorValue, public StatusCoder {
 public:
  std::string Message() const override { return "already exists"; }
  int StatusCode() const override { return 409; }
};

// An error that turns itself into a CA error, as the name policy's refusal does.
class PolicyRefusal final : public base::ErrorValue, public CAErrorConverter {
 public:
  std::string Message() const override { return "name not allowed"; }
  Error ToCAError() const override {
    return Error(403, base::New("name not allowed"), "forbidden by policy");
  }
};

// The reference points into the error passed in, so that error must outlive its use; a temporary
// lasts to the end of the full expression, which is enough for the one-line checks below. When no
// CA error is found the check fails, but the test goes on with an empty Error instead of a null
// pointer.
const Error& CA(const base::Error& e) {
  const Error* ca = base::As<Error>(e);
  EXPECT_NE(ca, nullptr) << e.Message();
  static const Error empty;
  return ca ? *ca : empty;
}

TEST(Errors, EdgeCases) {
  int order = 0;
  int first = 0, second = 0;
  // The two options build one text between them: the first assigns and the second appends, so only
  // the order one, two gives "one+two".
  Option one([&](Error& e) {
    first = ++order;
    e.Msg = "one";
  });
  Option two([&](Error& e) {
    second = ++order;
    e.Msg += "+two";
  });
  base::Error forbidden = Forbidden("no access to %s", "x");

  // Each row gives the status, the internal text from Message and the public text from
  // PublicMessage. In the Wrapf row the arguments are "x", one, "y", two: "x" fills the format,
  // the first option ends the format arguments, and the later "y" appears in neither text. In the
  // last row the inner 403 wins over the outer 500.
  struct Case {
    const char* name;
    base::Error err;
    int status;
    std::string text;
    std::string message;
  } cases[] = {
      {"Unauthorized", Unauthorized("token expired"), 401, "token expired",
       std::string(kUnauthorizedDefaultMsg)},
      {"Unauthorized with message", Unauthorized("x", WithMessage("custom")), 401, "x", "custom"},
      {"Unauthorized formats before the options",
       Unauthorized("bad %s %d", "token", 7, WithMessage("m %s", "y")), 401, "bad token 7", "m y"},
      {"New 400", New(400, "missing %s", "name"), 400, "missing name",
       "The request could not be completed: missing name."},
      {"New 403", Forbidden("denied"), 403, "denied",
       "The request was forbidden by the certificate authority: denied."},
      {"New 401 is not prefixed", New(401, "plain"), 401, "plain", "plain"},
      {"NewError wraps", BadRequestErr(ErrCause, "reading %s", "body"), 400,
       "reading body: the cause", "The request could not be completed: reading body."},
      {"NewError over a CA error returns it", NewError(400, NotImplementedErr(ErrCause), "x"), 501,
       "the cause", std::string(kNotImplementedDefaultMsg)},
      {"NewErr without options", NewErr(500, ErrCause), 500, "the cause", "the cause"},
      {"NewErr takes an inner status", NewErr(500, base::MakeError<ConflictError>()), 409,
       "already exists", "already exists"},
      {"NewErr keeps an inner CA error's status", NewErr(500, Errorf(404, "gone")), 404, "gone",
       std::string(kNotFoundDefaultMsg)},
      {"NewErr converts", NewErr(500, base::Errorf("ctx: %w", base::MakeError<PolicyRefusal>())),
       403, "name not allowed", "forbidden by policy"},
      {"Errorf 999", Errorf(999, "odd"), 999, "odd", std::string(kDefaultMsg)},
      {"Errorf wraps with %w", Errorf(400, "ctx: %w", ErrCause), 400, "ctx: the cause",
       std::string(kBadRequestDefaultMsg)},
      {"StatusCodeError 418", StatusCodeError(418, ErrCause), 418, "the cause",
       "The certificate authority received an unexpected HTTP status code - '418'. Please see "
       "the certificate authority logs for more info."},
      {"StatusCodeError 400", StatusCodeError(400, ErrCause), 400, "the cause",
       std::string(kBadRequestDefaultMsg)},
      {"StatusCodeError 403", StatusCodeError(403, ErrCause), 403, "the cause",
       std::string(kForbiddenDefaultMsg)},
      {"InternalServer", InternalServer("boom %d", 1), 500, "boom 1",
       std::string(kInternalServerErrorDefaultMsg)},
      {"InternalServerErr", InternalServerErr(ErrCause), 500, "the cause",
       std::string(kInternalServerErrorDefaultMsg)},
      {"UnexpectedErr keeps a set message", UnexpectedErr(302, ErrCause, {WithMessage("moved")}),
       302, "the cause", "moved"},
      {"Wrap 401", Wrap(401, ErrCause, "authority.Authorize"), 401,
       "authority.Authorize: the cause", std::string(kUnauthorizedDefaultMsg)},
      {"Wrapf splits at the first option", Wrapf(400, ErrCause, "bad %s", "x", one, "y", two), 400,
       "bad x: the cause", "one+two"},
      {"Wrap 500 over a 403", Wrap(500, forbidden, "ctx"), 403, "ctx: no access to x",
       "The request was forbidden by the certificate authority: no access to x."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error& e = CA(c.err);
    EXPECT_EQ(e.StatusCode(), c.status);
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(e.PublicMessage(), c.message);
  }
  // Only the Wrapf row uses these options, so the values 1 and 2 also show that neither ran twice.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  // The original 403 is unchanged after the wrap.
  EXPECT_EQ(forbidden.Message(), "no access to x");
  EXPECT_EQ(CA(forbidden).StatusCode(), 403);

  // An empty base::Error means success and stays empty when wrapped, so a caller may wrap a result
  // without testing it first.
  EXPECT_FALSE(Wrap(401, base::Error(), "ctx"));
  EXPECT_FALSE(Wrapf(401, base::Error(), "ctx %s", "x"));
}

TEST(Errors, ChainsAndIdentity) {
  base::Error inner = Errorf(404, "gone");
  // A CA error deep in a chain is found and returned by NewError and NewErr.
  base::Error chain = base::Errorf("lookup: %w", inner);
  // NewError hands back the whole chain, while NewErr digs out the CA error inside it.
  EXPECT_EQ(NewError(400, chain, "x"), chain);
  EXPECT_EQ(NewErr(500, chain), inner);
  // Options that change nothing keep the inner error itself.
  EXPECT_EQ(InternalServerErr(chain), inner);
  // Kind tests see through a CA error into its cause.
  EXPECT_TRUE(base::Is(BadRequestErr(ErrCause, "x"), ErrCause));
  EXPECT_TRUE(base::Is(Wrap(401, ErrCause, "ctx"), ErrCause));
  // A wrapped CA error keeps its record's identity through FindError.
  EXPECT_EQ(FindError(chain), inner);
  EXPECT_FALSE(FindError(ErrCause));
  // NewError does not add a second stack to a cause that records one.
  base::Error stacked = NewStackError("deep");
  // The text is the cause's alone, without the "outer: " prefix that a plain cause gets, as in the
  // table's "reading body: the cause".
  EXPECT_EQ(BadRequestErr(stacked, "outer").Message(), "deep");
}

TEST(Errors, JSON) {
  EXPECT_EQ(CA(Unauthorized("token expired")).MarshalJSON(),
            R"({"status":401,"message":"The request lacked necessary authorization to be completed. Please see the certificate authority logs for more info."})");
  // With no message set, the JSON falls back to the standard text of the status; 599 has none and
  // gives an empty string. Neither the cause's text nor RequestID is written.
  Error notFound(404, base::New("secret detail"));
  notFound.RequestID = "req-1";
  EXPECT_EQ(notFound.MarshalJSON(), R"({"status":404,"message":"Not Found"})");
  EXPECT_EQ(Error(599, ErrCause).MarshalJSON(), R"({"status":599,"message":""})");
  EXPECT_EQ(Error(400, ErrCause, "a <b> & \"c\"\n\xff").MarshalJSON(),
            R"({"status":400,"message":"a \u003cb\u003e \u0026 \"c\"\n\ufffd"})");

  // The cause's text reaches the JSON form only through a message option or
  // the prefixed messages of New and NewError.
  base::Error secret = base::New("password=hunter2");
  // PublicMessage falls back to the cause's text when no message is set, as the table's NewErr row
  // with 500 shows; this loop makes sure that MarshalJSON does not do the same.
  for (const base::Error& e :
       {NewErr(500, secret), InternalServerErr(secret), UnauthorizedErr(secret),
        Wrap(400, secret, "ctx"), StatusCodeError(418, secret), Errorf(403, "%w", secret)})
    EXPECT_THAT(CA(e).MarshalJSON(), ::testing::Not(HasSubstr("hunter2"))) << e.Message();
  EXPECT_THAT(CA(UnauthorizedErr(secret, {WithMessage("%v", secret)})).MarshalJSON(),
              HasSubstr("hunter2"));
  EXPECT_THAT(CA(BadRequest("bad %s", "field")).MarshalJSON(), HasSubstr("bad field"));

  // Decoding turns the message into the cause, which Message then reports, and leaves a Msg set
  // beforehand alone.
  Error read;
  read.Msg = "kept";
  ASSERT_FALSE(read.UnmarshalJSON(R"({"status":400,"message":"bad"})"));
  EXPECT_EQ(read.Status, 400);
  EXPECT_EQ(read.Message(), "bad");
  EXPECT_EQ(read.Msg, "kept");
  Error plain;
  // Member names match whatever their case, and the unknown "extra" is skipped. With Msg empty,
  // PublicMessage reads the decoded cause.
  ASSERT_FALSE(plain.UnmarshalJSON(R"({"Status":403,"MESSAGE":"no","extra":[1]})"));
  EXPECT_EQ(plain.Status, 403);
  EXPECT_EQ(plain.PublicMessage(), "no");

  // Malformed input changes nothing.
  for (const char* bad : {"", "{", "[1]", R"({"status":"400"})", R"({"status":400.5})",
                          R"({"status":1e3})", R"({"status":99999999999})",
                          R"({"message":7})", R"({"status":400} x)"}) {
    Error e(401, ErrCause, "m");
    EXPECT_TRUE(e.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(e.Status, 401) << bad;
    EXPECT_EQ(e.Err, ErrCause) << bad;
  }
  EXPECT_EQ(Error().UnmarshalJSON(R"({"status":"x"})").Message(),
            "cannot decode JSON string into field ErrorResponse.status of type int");

  // A body nested past the bound is refused before any member is read: the
  // deep member was once copied on the stack when the next one came.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The status and message come after the deep member, so e would show 400 if decoding had gone on
  // past it.
  Error e(401, ErrCause, "m");
  EXPECT_EQ(e.UnmarshalJSON(R"({"detail":)" + deep + R"(,"status":400,"message":"bad"})").Message(),
            "JSON nested deeper than 64 levels");
  EXPECT_EQ(e.Status, 401);
  EXPECT_EQ(e.Err, ErrCause);
}

TEST(Errors, VerboseFormatShowsTheSites) {
  base::Error e = BadRequest("missing %s", "name");
  // The verb %+v adds the recorded stack, whose frames name this source file; %v and %s give the
  // text alone.
  std::string verbose = base::Sprintf("%+v", e);
  EXPECT_THAT(verbose, HasSubstr("missing name\n"));
  EXPECT_THAT(verbose, HasSubstr("errors_test.cc:"));
  EXPECT_EQ(base::Sprintf("%v", e), "missing name");
  EXPECT_EQ(base::Sprintf("%s", e), "missing name");

  base::Error wrapped = Wrap(401, e, "authority.Authorize");
  std::string both = base::Sprintf("%+v", wrapped);
  EXPECT_THAT(both, HasSubstr("missing name\n"));
  EXPECT_THAT(both, HasSubstr("\nauthority.Authorize\n"));
  EXPECT_EQ(base::Sprintf("%v", wrapped), "authority.Authorize: missing name");

  // Without a self-formatting cause the text is printed, whatever the verb.
  EXPECT_EQ(base::Sprintf("%+v|%q", NewErr(500, ErrCause), NewErr(500, ErrCause)),
            "the cause|the cause");
}

TEST(Errors, SplitOptionArgs) {
  Option a([](Error&) {});
  int one = 1, three = 3;
  // The first option ends the format arguments: 1 and "two" go to format, both uses of a go to
  // options, and three, which follows an option, lands in neither.
  SplitArgs s = splitOptionArgs(one, "two", a, three, a);
  EXPECT_EQ(s.format.size(), 2u);
  EXPECT_EQ(s.options.size(), 2u);
  EXPECT_EQ(internal::FormatSplit("%d %s", s.format), "1 two");
  EXPECT_TRUE(splitOptionArgs().format.empty());
}

}  // namespace
}  // namespace klev::errs
