/*
 * Tests the small building blocks the rest of the program leans on: errors and results, lookup and
 * decoding by field name, descriptor ownership, UTF-8 and UUID handling, server lists, log text
 * and deferred jobs. The tests are independent of each other, and several run a table of cases
 * through one function. The descriptor and fork tests work on real pipes and a real child process,
 * and the job test records its order in a string shared with the jobs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/field_table.h"
#include "internal/core/idle_work.h"
#include "internal/core/log_text.h"
#include "internal/core/server_list.h"
#include "internal/core/unique_fd.h"
#include "internal/core/utf8.h"
#include "internal/core/uuid.h"

namespace core {
namespace {

// Wrap puts its text in front and keeps the wrapped error as the cause. Message() joins the whole
// chain, Text() gives the outermost part alone, and Is() still finds the root's code from the top.
TEST(ErrorTest, WrapChainsMessagesAndKeepsCauseRecognisable) {
  Error root(Code::kTimeout, "timeout");
  Error mid = root.Wrap("failed to insert message");
  Error top = mid.Wrap("processor error");
  EXPECT_EQ(top.Message(),
            "processor error: failed to insert message: timeout");
  EXPECT_EQ(top.Text(), "processor error");
  EXPECT_TRUE(top.Is(Code::kTimeout));
  EXPECT_FALSE(top.Is(Code::kCancelled));
  EXPECT_EQ(top.Root().Message(), "timeout");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), "failed to insert message: timeout");
}

TEST(ErrorTest, FailureMarkSurvivesWrapping) {
  Error plain(Code::kDatabase, "refused");
  EXPECT_EQ(plain.failure(), Failure::kTelegram);
  EXPECT_FALSE(plain.marked());

  Error down = Error(Code::kUnavailable, "connection refused")
                   .Mark(Failure::kTransient, "postgres");
  Error wrapped = down.Wrap("failed to insert").Wrap("processor error");
  EXPECT_TRUE(wrapped.marked());
  EXPECT_EQ(wrapped.failure(), Failure::kTransient);
  EXPECT_EQ(wrapped.dependency(), "postgres");
  // An outer mark overrides the cause's.
  Error outer = wrapped.Wrap("given up");
  outer.Mark(Failure::kPermanent);
  EXPECT_EQ(outer.failure(), Failure::kPermanent);
  // The new mark names no dependency and hides the old one entirely, so "postgres" does not show
  // through.
  EXPECT_EQ(outer.dependency(), "");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto fail = []() -> Result<int> {
    return Errorf(Code::kIo, "open {}: {}", "a.txt", "denied");
  };
  auto ok = []() -> Result<int> { return 7; };
  ASSERT_FALSE(fail().has_value());
  EXPECT_EQ(fail().error().Message(), "open a.txt: denied");
  EXPECT_EQ(*ok(), 7);
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
}

TEST(FieldTableTest, FindByNameTriesTheExactNameFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string_view wanted;
    CaseFold fold;
    int want;  // index into `names`, -1 for none
  };
  // The long s is the two bytes C5 BF and the Kelvin sign the three bytes E2 84 AA; Unicode
  // folding maps them to s and k. The last case cuts both short, and an incomplete sequence must
  // match nothing.
  const Case cases[] = {
      {"exact name after a variant",
       {"URL", "url"},
       "url",
       CaseFold::kAscii,
       1},
      {"first variant without an exact name",
       {"Url", "uRL"},
       "url",
       CaseFold::kAscii,
       0},
      {"no match", {"uri", "urls", "ur"}, "url", CaseFold::kAscii, -1},
      {"other bytes compare as they are",
       {"max-size"},
       "max_size",
       CaseFold::kAscii,
       -1},
      {"long s is no ASCII letter",
       {"po\u017ftgres"},
       "postgres",
       CaseFold::kAscii,
       -1},
      {"long s folds onto s",
       {"po\u017ftgres"},
       "postgres",
       CaseFold::kUnicode,
       0},
      {"Kelvin sign folds onto k", {"\u212aey"}, "KEY", CaseFold::kUnicode, 0},
      {"a lead byte alone folds onto nothing",
       {"\xc5", "\xe2\x84"},
       "s",
       CaseFold::kUnicode,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = FindByName(
        c.names, c.wanted, [](const std::string& n) { return n; }, c.fold);
    EXPECT_EQ(it == c.names.end() ? -1 : it - c.names.begin(), c.want);
  }
}

TEST(FieldTableTest, DecodesByFieldOrByMember) {
  // Three spellings of one name with different values show which members are used and in what
  // order. "other" has no entry in the table and is passed over without an error.
  const std::vector<std::pair<std::string, int>> members = {
      {"Level", 1}, {"other", 9}, {"level", 2}, {"LEVEL", 3}};
  std::vector<std::string> seen;
  // Builds a decoder that notes path and value before it may fail, so the failing member appears
  // in `seen` too. No member has the value 0, so record(0) never fails.
  auto record = [&seen](int fail_on) {
    return [&seen, fail_on](const int& v, const std::string& path) -> Status {
      seen.push_back(path + "=" + std::to_string(v));
      if (v == fail_on) return Errorf(Code::kInvalidArgument, "bad {}", v);
      return Ok();
    };
  };

  // By field: only the member of exactly the field's name.
  ASSERT_TRUE(DecodeByField(members, FieldTable<int>{{"level", record(0)}},
                            "log", CaseFold::kAscii));
  EXPECT_EQ(seen, std::vector<std::string>{"log.level=2"});

  // By member: every matching member in order, the last one winning.
  seen.clear();
  ASSERT_TRUE(DecodeByMember(members, FieldTable<int>{{"level", record(0)}}, "",
                             CaseFold::kAscii));
  EXPECT_EQ(seen, (std::vector<std::string>{"level=1", "level=2", "level=3"}));

  // The first error ends the decoding and comes back as it is.
  seen.clear();
  Status s = DecodeByMember(members, FieldTable<int>{{"level", record(2)}}, "",
                            CaseFold::kAscii);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "bad 2");
  EXPECT_EQ(seen, (std::vector<std::string>{"level=1", "level=2"}));
}

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails on a number
// that is not open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesExactlyWhatItOwns) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The plain numbers are kept to probe the descriptors after their owners let go. The probe holds
  // only while nothing else opens a descriptor, since a closed number is given out again.
  const int r = ends[0], w = ends[1];
  {
    UniqueFd a(r);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), r);
    UniqueFd c(w);
    c = std::move(b);  // closes w, takes r
    EXPECT_FALSE(IsOpen(w));
    EXPECT_TRUE(IsOpen(r));
    EXPECT_EQ(c.release(), r);
    EXPECT_FALSE(c);
  }
  EXPECT_TRUE(IsOpen(r));  // released, so not closed
  UniqueFd d(r);
  d.reset(r);  // the same descriptor again is no close
  EXPECT_TRUE(IsOpen(r));
  d.reset();
  EXPECT_FALSE(IsOpen(r));
  UniqueFd none(-1);
  EXPECT_FALSE(none);
}

TEST(Utf8Test, SanitizeReplacesInvalidBytesAndOptionallyNul) {
  std::string out;
  // The explicit length keeps the NUL and what follows it. NUL and 0xFF each become U+FFFD (EF BF
  // BD), while C3 A9 is a valid pair and stays.
  AppendSanitizedUtf8(out, std::string("ok\0\xFF\xC3\xA9", 6), true);
  EXPECT_EQ(out, "ok\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9");
  out.clear();
  AppendSanitizedUtf8(out, std::string("a\0b", 3), false);
  EXPECT_EQ(out, std::string("a\0b", 3));
  // F4 8F BF BF is U+10FFFF, the last code point; F4 90 80 80 would be U+110000, one past it.
  EXPECT_TRUE(IsValidUtf8("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));
}

TEST(UuidTest, ParseAcceptedForms) {
  const UuidBytes want = {0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                          0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};
  const char* forms[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
      "0f8fad5bd9cb469fa16570867728950e",
  };
  for (const char* f : forms) {
    SCOPED_TRACE(f);
    auto got = ParseUuid(f);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(FormatUuid(want), "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(UuidTest, ParseRefusedForms) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  // The lengths 23, 0 and 46 fit no accepted form and are reported as such. The other inputs have
  // lengths that do fit, 36, 38 and 45, and fail on their content.
  const Case cases[] = {
      {"message id", "msg-1723616964123456789", "invalid UUID length: 23"},
      {"empty", "", "invalid UUID length: 0"},
      {"reply subject", "$JS.ACK.TLG.worker.1.3.3.1723616964123456789.0",
       "invalid UUID length: 46"},
      {"non-hex letter", "0f8fad5b-d9cb-469f-a165-70867728950g",
       "invalid UUID format"},
      {"hyphen misplaced", "0f8fad5bd-9cb-469f-a165-70867728950e",
       "invalid UUID format"},
      {"braces missing", "(0f8fad5b-d9cb-469f-a165-70867728950e)",
       "invalid UUID format"},
      {"urn prefix wrong", "urn:uuix:0f8fad5b-d9cb-469f-a165-70867728950e",
       "invalid urn prefix: \"urn:uuix:\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseUuid(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(got.error().Is(Code::kInvalidArgument));
  }
}

TEST(UuidTest, NewUuidIsCanonicalVersion4AndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string u = NewUuidV4();
    ASSERT_EQ(u.size(), 36u);
    // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
    // the variant bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (char c : u) {
      EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    EXPECT_TRUE(ParseUuid(u).has_value());
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, ForkedChildDrawsOtherRandomBytes) {
  (void)NewUuidV4();  // fills this thread's buffer before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child starts with a copy of the parent's memory, the filled random buffer included. Unless
  // the generator allows for the fork, both would draw the same bytes and so the same UUID.
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string u = NewUuidV4();
    (void)!write(fds[1], u.data(), u.size());
    // _exit skips the exit handlers and the stdio buffers copied from the parent, so the child
    // does not print pending test output a second time.
    _exit(0);
  }
  const std::string parent = NewUuidV4();
  char buf[36];
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 36);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(std::string(buf, 36), parent);
}

TEST(ServerListTest, SplitsTrimsAndSkipsEmptyEntries) {
  struct Case {
    std::string name;
    std::string urls;
    std::vector<std::string_view> want;
  };
  // Entries are trimmed before they are tested for emptiness, so the one made of a single space is
  // dropped too.
  const std::vector<Case> cases = {
      {"one", "nats://a:4222", {"nats://a:4222"}},
      {"two with spaces",
       " nats://a:1 , nats://b:2 ",
       {"nats://a:1", "nats://b:2"}},
      {"empty entries", ",nats://a:1,, ,", {"nats://a:1"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitServerList(c.urls), c.want);
  }
}

TEST(LogTextTest, LevelNamesAndCaller) {
  EXPECT_EQ(LevelName(LogLevel::kDPanic), "dpanic");
  EXPECT_EQ(UpperLevelName(LogLevel::kWarn), "WARN");
  // Taking the line from `here` instead of writing out the number lets code above be added or
  // removed freely. The path part is fixed: the file's directory and name.
  const SourceLocation here = SourceLocation::current();
  std::string caller;
  AppendCaller(caller, here);
  EXPECT_EQ(caller, "core/core_test.cc:" + std::to_string(here.line()));
}

// Appends the character passed as `arg` to `trace`.
std::string trace;
void Mark(void* arg) { trace.push_back(*static_cast<const char*>(arg)); }

TEST(IdleWorkTest, RunsPostedJobsOnceInOrderOnTheirOwnThread) {
  // Static, so that the lambda without captures further down can name c and the posted pointers
  // stay valid until the jobs run.
  static const char a = 'a', b = 'b', c = 'c', d = 'd', e = 'e';
  trace.clear();
  ASSERT_TRUE(PostIdleWork(Mark, const_cast<char*>(&a)));
  ASSERT_TRUE(PostIdleWork(Mark, const_cast<char*>(&b)));
  // Another thread has a list of its own: it neither runs these nor adds.
  std::thread([] {
    RunIdleWork();
    EXPECT_TRUE(PostIdleWork(Mark, const_cast<char*>(&e)));
    DiscardIdleWork();
  }).join();
  // The other thread has been joined, so `trace` can be read without a lock; a and b are still
  // waiting on this thread's list.
  EXPECT_EQ(trace, "");
  RunIdleWork();
  EXPECT_EQ(trace, "ab");
  RunIdleWork();
  EXPECT_EQ(trace, "ab");

  // A job may post more; it runs in the same call. A job that runs the list
  // again runs nothing twice.
  trace.clear();
  ASSERT_TRUE(PostIdleWork(
      [](void*) {
        // The job is off the list by the time it runs, so the nested call finds nothing and x
        // appears once. c is posted after that call and is left to the outer one.
        trace.push_back('x');
        RunIdleWork();
        EXPECT_TRUE(PostIdleWork(Mark, const_cast<char*>(&c)));
      },
      nullptr));
  RunIdleWork();
  EXPECT_EQ(trace, "xc");

  // A full list refuses and keeps what it has; discarded jobs never run.
  trace.clear();
  // Counts what the list takes before it refuses. The loop ends only because the list is bounded;
  // its exact size is left open.
  int posted = 0;
  while (PostIdleWork(Mark, const_cast<char*>(&d))) ++posted;
  EXPECT_GT(posted, 1);
  DiscardIdleWork();
  RunIdleWork();
  EXPECT_EQ(trace, "");
}

}  // namespace
}  // namespace core
