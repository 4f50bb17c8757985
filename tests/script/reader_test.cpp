// The script reader: statements, set keywords, limits, messages, includes,
// the order of the whenever rules and bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>

#include "core/shared_state.h"
#include "script/reader.h"
#include "tests/script/script_fixture.h"

namespace script_test {
namespace {

using torvane::read_script;
using torvane::RunMode;
using torvane::shared;

// The fixture puts a script text into torvane.0, reads it and leaves the checks to the tests,
// which look at the tables and settings in shared(). ScriptTest supplies the empty directory, the
// fresh shared state and the recorders that take the place of the port, the hot keys and program
// start. A test may call read() several times, since a new read starts with empty rule tables.
class ReaderTest : public ScriptTest {
 protected:
  // Writes torvane.0 and reads it.
  void read(const std::string& text) {
    write_file("torvane.0", text);
    read_script(0);
  }
  // The four helpers return std::string so that EXPECT_EQ compares text and not addresses. They do
  // not look at the count, so an index beyond the last rule returns whatever that entry holds.
  static std::string waitfor(int i) { return shared().waitfor_table[i].pattern; }
  static std::string whenever(int i) { return shared().whenever_table[i].pattern; }
  static std::string waitfor_action(int i) { return shared().waitfor_table[i].action; }
  static std::string whenever_action(int i) { return shared().whenever_table[i].action; }
};

// With one blank or tab in front the statement counts, with two or more it does not. The keyword
// must be in lower case, and a leading semicolon makes the line a comment.
TEST_F(ReaderTest, IndentationOfOneBlankOrTabIsReadTwoBlanksAreIgnored) {
  struct Case {
    const char* line;
    int rules;
  } cases[] = {
      {"waitfor \"a\"", 1},  {" waitfor \"a\"", 1},   {"\twaitfor \"a\"", 1},
      {"  waitfor \"a\"", 0}, {"\t\twaitfor \"a\"", 0}, {"   waitfor \"a\"", 0},
      {"WAITFOR \"a\"", 0},  {"; waitfor \"a\"", 0},
  };
  for (const Case& c : cases) {
    // The count belongs to this read alone: the second case expects 1 although the first has
    // already stored a rule.
    read(std::string(c.line) + "\n");
    EXPECT_EQ(shared().waitfor_count.load(), c.rules) << c.line;
  }
}

// A rule stands or falls with its quoted pattern. A fault in what follows the pattern costs the
// action but not the rule, so "one", "two" and "six" are stored with an empty action.
TEST_F(ReaderTest, RulesNeedBothQuotesOfThePatternAndOfTheSendText) {
  read("waitfor login:\n"            // no quotes: no rule
       "waitfor \"login:\n"          // no closing quote: no rule
       "waitfor \"one\" send \"x\n"  // send text not closed: empty action
       "waitfor \"two\" send x\n"    // send text without quotes: empty action
       "waitfor \"three\"\n"         // no action: the rule still counts
       "whenever \"four\" send \"guest\\13\"\n"
       "whenever \"five\" call <alt-d> 12;d\n"
       "whenever \"six\" call alt-d\n");  // call without '<': empty action
  ASSERT_EQ(shared().waitfor_count.load(), 3);
  EXPECT_EQ(waitfor(0), "one");
  EXPECT_EQ(waitfor_action(0), "");
  EXPECT_EQ(waitfor(1), "two");
  EXPECT_EQ(waitfor_action(1), "");
  EXPECT_EQ(waitfor(2), "three");
  EXPECT_EQ(waitfor_action(2), "");
  ASSERT_EQ(shared().whenever_count.load(), 3);
  // Sorted longest first: four and five keep their lengths (4), six is 3.
  EXPECT_EQ(whenever(2), "six");
  // Both patterns have four characters and either order is accepted here, so the expected action
  // is chosen by the pattern found in the entry.
  for (int i = 0; i < 2; ++i) {
    if (whenever(i) == "four") {
      // The action is stored as written, with the backslash and the digits; the escape is decoded
      // when the text is sent.
      EXPECT_EQ(whenever_action(i), "guest\\13");
    } else {
      // A call is stored as a 0xff byte followed by the macro text, the form in which
      // send_script_text recognises a key macro.
      EXPECT_EQ(whenever_action(i), "\xff<alt-d> 12;d");
    }
  }
  EXPECT_EQ(whenever_action(2), "");
}

TEST_F(ReaderTest, PatternOf41CharactersIsKept42IsRefused) {
  std::string p41(41, 'a'), p42(42, 'b');
  read("waitfor \"" + p41 + "\"\n; comment\nwaitfor \"" + p42 + "\" send \"x\"\n");
  ASSERT_EQ(shared().waitfor_count.load(), 1);
  EXPECT_EQ(waitfor(0), p41);
  EXPECT_TRUE(shown("\a Maximum of 41 chars exceeded in line 3 - ignoring line\r\n"));
}

TEST_F(ReaderTest, ActionsLongerThanAPatternAreKeptWhole) {
  std::string text(150, 'x');
  // The line has 18 + 150 + 1 = 169 characters, below the 200 at which a line is split, so the
  // action arrives in one piece.
  read("waitfor \"a\" send \"" + text + "\"\n");
  EXPECT_EQ(waitfor_action(0), text);
}

TEST_F(ReaderTest, The401stWheneverRuleIsRefusedAndTheTablesCountApart) {
  std::string script;
  for (int i = 0; i < 401; ++i) script += "whenever \"w" + std::to_string(i) + "\"\n";
  script += "waitfor \"after\"\n";
  read(script);
  EXPECT_EQ(shared().whenever_count.load(), 400);
  EXPECT_EQ(shared().waitfor_count.load(), 1);
  EXPECT_TRUE(shown("\r\n\a Maximum of 400 Script Entries Exceeded in line 401!\r\n"));
}

// A bare exit means exit code 1, and so does an exit value that is 0 or not a number. An unknown
// word such as quit leaves the code at 0 but keeps the count, and a count that is too large ends
// at 65535.
TEST_F(ReaderTest, RedialctForms) {
  struct Case {
    const char* line;
    int count, exit_code;
    bool message;
  } cases[] = {
      {"set redialct 5", 5, 0, false},         {"set redialct 5 exit", 5, 1, false},
      {"set redialct 5 exit 0", 5, 1, true},   {"set redialct 5 exit 3", 5, 3, false},
      {"set redialct 7   exit   12", 7, 12, false}, {"set redialct 5 exit x", 5, 1, false},
      {"set redialct 5 quit 3", 5, 0, false},  {"set redialct 99999999999", 65535, 0, false},
  };
  for (const Case& c : cases) {
    read(std::string(c.line) + "\n");
    EXPECT_EQ(shared().redialct.load(), c.count) << c.line;
    EXPECT_EQ(shared().redialct_exit.load(), c.exit_code) << c.line;
    EXPECT_EQ(torvane::script_redial_limit(), c.count) << c.line;
    bool seen = shown("redialct_exit value must be NON-ZERO, changing to 1\r\n");
    // Only the presence of the message is checked. The output is not cleared between the cases, so
    // what "exit 0" printed stays visible in the cases after it.
    if (c.message) {
      EXPECT_TRUE(seen) << c.line;
    }
  }
  // An empty script brings back the defaults, although the last case had stored 65535.
  read("");
  EXPECT_EQ(shared().redialct.load(), 30);
  EXPECT_EQ(shared().redialct_exit.load(), 0);
  // The default count is stored, not used: without a count of its own a
  // script leaves the redial to the user.
  EXPECT_EQ(torvane::script_redial_limit(), -1);
}

// T, y and f are stored in the case they were written in, while G is refused and replaced by its
// lower-case form. In a longer value the first letter decides: "ty" gives 't'.
TEST_F(ReaderTest, ProtocolLetters) {
  struct Case {
    const char* value;
    char stored;
    const char* message;
  } cases[] = {
      {"T", 'T', nullptr},
      {"y", 'y', nullptr},
      {"f", 'f', nullptr},
      {"G", 'g', "\r\n\a Protocol 'G' unsupported, changing to 'g'\r\n"},
      {"x", 'g', "\r\n\a Protocol 'x' unsupported, changing to 'g'\r\n"},
      {"z", 'g', "\r\n\a Unknown UUCP_PROTOCOL parm 'z', changing to 'g'\r\n"},
      {"ty", 't', nullptr},
  };
  for (const Case& c : cases) {
    // No case expects 'e', so a statement that stored nothing cannot pass unnoticed.
    shared().uucp_protocol.store('e');
    read(std::string("set uucp_protocol ") + c.value + "\n");
    EXPECT_EQ(shared().uucp_protocol.load(), c.stored) << c.value;
    if (c.message) {
      EXPECT_TRUE(shown(c.message)) << c.value;
    }
  }
}

// Blanks inside the value are dropped before it is converted, so "1 5" is 15. A value out of
// range, or text that gives no number, leaves the old setting in place.
TEST_F(ReaderTest, UucpTimeoutRange) {
  struct Case {
    const char* value;
    int stored;
    bool message;
  } cases[] = {{"1", 1, false},  {"30", 30, false}, {"1 5", 15, false}, {"0", 9, true},
               {"31", 9, true}, {"abc", 9, true},  {"-3", 9, true}};
  for (const Case& c : cases) {
    // No case sets 9, so finding it afterwards means that the statement was refused.
    shared().uucp_timeout.store(9);
    // The absence of the message is tested as well, so what earlier cases printed has to go first.
    clear_output();
    write_file("torvane.0", std::string("\n\nset uucp_timeout ") + c.value + "\n");
    read_script(0);
    EXPECT_EQ(shared().uucp_timeout.load(), c.stored) << c.value;
    bool seen = shown("Script File Error (line 3): parm not in range of 1 to 30\r\n");
    EXPECT_EQ(seen, c.message) << c.value;
  }
}

TEST_F(ReaderTest, CaseIndependentFoldsThePatternsOfTheWholeFile) {
  // The set statement comes last and still folds the patterns above it, so the folding has to wait
  // for the end of the file and cannot be done line by line.
  read("whenever \"login:\"\nwaitfor \"Name?\" send \"joe\"\nset case independent\n");
  EXPECT_EQ(whenever(0), "LOGIN:");
  EXPECT_EQ(waitfor(0), "NAME?");
  EXPECT_EQ(waitfor_action(0), "joe");  // actions keep their case
  // The script switches the setting back itself, since the case setting is one of those that a
  // reset of the script settings leaves alone.
  read("whenever \"login:\"\nset case dependent\n");
  EXPECT_EQ(whenever(0), "login:");
  read("set case independent\nwhenever \"a\"\nset case dependent\n");
  EXPECT_EQ(whenever(0), "a");  // the setting at the end of the file decides
  read("\nset case sometimes\n");
  EXPECT_TRUE(shown("\a\r\n Parameter Error in Line 2\r\n"));
}

TEST_F(ReaderTest, WheneverRulesAreOrderedLongestFirst) {
  // Lengths 3, 6 and 4 in the file become 6, 4 and 3 in the table.
  read("whenever \"abc\"\nwhenever \"abcdef\"\nwhenever \"wxyz\"\n");
  EXPECT_EQ(whenever(0), "abcdef");
  EXPECT_EQ(whenever(1), "wxyz");
  EXPECT_EQ(whenever(2), "abc");
  // Equal lengths are not kept in order: 3, 3, 5 become 5, second 3, first 3.
  read("whenever \"one\" send \"1\"\nwhenever \"two\" send \"2\"\nwhenever \"three\" send \"3\"\n");
  // A stable sort would give "three", "one", "two" and fail here.
  EXPECT_EQ(whenever(0), "three");
  EXPECT_EQ(whenever(1), "two");
  EXPECT_EQ(whenever(2), "one");
  EXPECT_EQ(whenever_action(1), "2");  // actions move with their patterns
  // The waitfor table keeps its order.
  read("waitfor \"abc\"\nwaitfor \"abcdef\"\n");
  EXPECT_EQ(waitfor(0), "abc");
}

// The limit counts the top file as well: torvane.0 and inc1 to inc19 make 20. Each file has one
// rule before and one after its include, so the table shows both that the file was entered and
// that the reading came back to it.
TEST_F(ReaderTest, NineteenNestedIncludesAreReadTheTwentiethIsRefused) {
  // inc20 names an inc21 that is not written. This does not matter, as inc20 itself is refused.
  for (int level = 0; level <= 20; ++level) {
    std::string name = level == 0 ? "torvane.0" : "inc" + std::to_string(level);
    write_file(name, "waitfor \"before" + std::to_string(level) + "\"\ninclude \"inc" +
                         std::to_string(level + 1) + "\"\nwaitfor \"after" +
                         std::to_string(level) + "\"\n");
  }
  read_script(0);
  // Files 0..19 are read; inc19's include of inc20 is refused.
  ASSERT_EQ(shared().waitfor_count.load(), 40);
  // The rules before the includes come in order of depth, those after them in reverse: inc19 takes
  // entries 19 and 20, torvane.0 takes entries 0 and 39.
  for (int level = 0; level < 20; ++level) {
    EXPECT_EQ(waitfor(level), "before" + std::to_string(level));
    EXPECT_EQ(waitfor(39 - level), "after" + std::to_string(level));
  }
  EXPECT_TRUE(shown("\a\r\n\"Included\" Files at Maximum Nest Level of 20\r\n"));
  EXPECT_EQ(shared().script_file, -1);
}

// An include is refused while the named file is still being read, whether it is the current file
// or one further out. Once loop.inc has ended it may be included again, which gives the second
// "loop".
TEST_F(ReaderTest, AFileThatIncludesItselfIsReadOnce) {
  write_file("loop.inc", "waitfor \"loop\"\ninclude \"torvane.0\"\ninclude \"loop.inc\"\n");
  read("waitfor \"top\"\ninclude \"loop.inc\"\ninclude \"loop.inc\"\nwaitfor \"end\"\n");
  ASSERT_EQ(shared().waitfor_count.load(), 4);
  EXPECT_EQ(waitfor(0), "top");
  EXPECT_EQ(waitfor(1), "loop");
  EXPECT_EQ(waitfor(2), "loop");  // the second include of loop.inc, after the first ended
  EXPECT_EQ(waitfor(3), "end");
  EXPECT_TRUE(shown("\a\r\n \"torvane.0\" (line 4) is already being read - include ignored\r\n"));
  EXPECT_TRUE(shown("\a\r\n \"loop.inc\" (line 5) is already being read - include ignored\r\n"));
}

// Includes far into large files: the reading goes on right after each
// include line, wherever the file was read ahead to.
TEST_F(ReaderTest, IncludesDeepInLargeFilesResumeJustAfterTheirLine) {
  std::string filler;
  while (filler.size() < 9000) filler += "; a comment line that only takes room in the file\r\n";
  // With filler on both sides of its rule, big.inc has some 18,000 bytes, and the first include
  // stands about 9,000 bytes into torvane.0. Resuming at a wrong place would lose, repeat or
  // reorder the rules counted below.
  write_file("big.inc", filler + "waitfor \"inner\"\n" + filler);
  std::string script;
  for (int i = 0; i < 3; ++i)
    script += filler + "waitfor \"outer" + std::to_string(i) + "\"\ninclude \"big.inc\"\n";
  // A line longer than the line limit is read on as the next line.
  script += std::string(200, ';') + "waitfor \"cut\"\n";
  read(script);
  // Three outer rules, three inner ones and the one behind the 200 semicolons.
  ASSERT_EQ(shared().waitfor_count.load(), 7);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(waitfor(2 * i), "outer" + std::to_string(i));
    EXPECT_EQ(waitfor(2 * i + 1), "inner");
  }
  EXPECT_EQ(waitfor(6), "cut");
}

TEST_F(ReaderTest, IncludeFormsAndAMissingIncludedFile) {
  write_file("open.inc", "waitfor \"open\"\n");
  // A failed include does not end the reading: the lines after it still give two rules.
  read("include \"missing.inc\"\n"
       "include \"open.inc\n"  // no closing quote: the name runs to the end
       "include open.inc\n"    // no quote: ignored
       "waitfor \"last\"\n");
  ASSERT_EQ(shared().waitfor_count.load(), 2);
  EXPECT_EQ(waitfor(0), "open");
  EXPECT_EQ(waitfor(1), "last");
  EXPECT_TRUE(shown("\r\n Error 2 (line 1) opening \"missing.inc\"\r\n"));
}

TEST_F(ReaderTest, ConfiguredPathsUseSlashesAndLoseTheirDrive) {
  write_file("scripts/login.inc", "waitfor \"inner\"\n");
  // The drive letter goes and backslashes become slashes, in the include name as in the settings.
  // A setting also loses its closing slash and the blank inside "down load".
  read("include \"C:scripts\\login.inc\"\n"
       "set workdir C:work\\spool\\in\\\n"
       "set dldir down load\\\n");
  ASSERT_EQ(shared().waitfor_count.load(), 1);
  EXPECT_EQ(shared().workdir, std::string("work/spool/in"));
  EXPECT_TRUE(exists("work/spool/in"));
  EXPECT_EQ(shared().dldir, std::string("download"));
  EXPECT_TRUE(exists("download"));
}

TEST_F(ReaderTest, DirectorySettingsCreateEveryMissingLevel) {
  // The closing slash of p/q/ is not stored, and a set without a value, as for workdir, leaves the
  // field empty.
  read("set spooldir a/b/c\nset homedir h\nset pubdir p/q/\nset uucpdir u\nset workdir\n");
  EXPECT_EQ(shared().spooldir, std::string("a/b/c"));
  EXPECT_TRUE(exists("a/b/c"));
  EXPECT_TRUE(exists("h"));
  EXPECT_EQ(shared().pubdir, std::string("p/q"));
  EXPECT_TRUE(exists("p/q"));
  EXPECT_TRUE(exists("u"));
  EXPECT_EQ(shared().workdir, std::string(""));
}

TEST_F(ReaderTest, TextSettings) {
  // Blanks and quotes are taken out of the values, so *70, "9" becomes *70,9. The semicolon after
  // dialsuffix is a value and does not start a comment. The keyword must match as a whole: if
  // dialprefixx passed for dialprefix, the prefix would end as 3.
  read("set dialprefix *70, \"9\"\nset dialsuffix ;\nset caller_hostname my host\n"
       "set called_hostname remote\nset unknown_keyword 5\nset dialprefixx 3\n");
  EXPECT_EQ(shared().dialprefix, std::string("*70,9"));
  EXPECT_EQ(shared().dialsuffix, std::string(";"));
  EXPECT_EQ(shared().caller_hostname, std::string("myhost"));
  EXPECT_EQ(shared().called_hostname, std::string("remote"));
}

TEST_F(ReaderTest, OverlongSettingsAreCutToTheirField) {
  std::string long_name(120, 'n');
  // Both lines stay below 200 characters, so it is the field that cuts the name, at 30 and at 80,
  // and not the line limit.
  read("set caller_hostname " + long_name + "\nset dialprefix " + long_name + "\n");
  EXPECT_EQ(shared().caller_hostname, std::string(30, 'n'));
  EXPECT_EQ(shared().dialprefix, std::string(80, 'n'));
}

TEST_F(ReaderTest, AMissingScriptEmptiesTablesAndResetsSettingsButNotAll) {
  // Values that differ from the defaults are set first, so that the checks below can tell a reset
  // from a setting that was left alone.
  read("waitfor \"a\"\nwhenever \"b\"\nset dialprefix 9\nset dialsuffix 1\n"
       "set caller_hostname me\nset called_hostname you\nset workdir w\nset dldir d\n"
       "set uucp_timeout 12\nset uucp_protocol t\nset case independent\nset redialct 3 exit 2\n");
  ASSERT_EQ(shared().waitfor_count.load(), 1);
  read_script(7);
  EXPECT_TRUE(shown("\r\n ScriptFile \"torvane.7\" not found\r\n"));
  const torvane::SharedState& s = shared();
  EXPECT_EQ(s.waitfor_count.load(), 0);
  EXPECT_EQ(s.whenever_count.load(), 0);
  // The first entries are emptied as well; setting the counts to 0 is not enough.
  EXPECT_EQ(s.waitfor_table[0].pattern[0], 0);
  EXPECT_EQ(s.whenever_table[0].pattern[0], 0);
  EXPECT_EQ(s.dialprefix[0], 0);
  EXPECT_EQ(s.dialsuffix[0], 0);
  EXPECT_EQ(s.caller_hostname[0], 0);
  EXPECT_EQ(s.called_hostname[0], 0);
  EXPECT_EQ(s.workdir[0], 0);
  EXPECT_EQ(s.dldir[0], 0);
  EXPECT_EQ(s.redialct.load(), 30);
  EXPECT_EQ(s.redialct_exit.load(), 0);
  // These three survive: the timeout, the protocol and the case setting keep what the script
  // before had set.
  EXPECT_EQ(s.uucp_timeout.load(), 12);
  EXPECT_EQ(s.uucp_protocol.load(), 't');
  EXPECT_EQ(s.case_dependent.load(), 0);
}

TEST_F(ReaderTest, ReadingAnnouncesTheFileAndAnyNameCanBeRead) {
  write_file("login.scr", "waitfor \"x\"\n");
  torvane::read_script_file("login.scr");
  EXPECT_TRUE(shown("\r\n Reading Script File \"login.scr\"\r\n"));
  EXPECT_EQ(shared().waitfor_count.load(), 1);
  EXPECT_STREQ(torvane::script_name(), "login.scr");
  // Unloading forgets the name together with the rules.
  torvane::unload_script();
  EXPECT_EQ(shared().waitfor_count.load(), 0);
  EXPECT_STREQ(torvane::script_name(), "");
}

// A POSIX system lets a directory be opened for reading, so a successful open alone does not show
// that there is a script to read.
TEST_F(ReaderTest, ADirectoryOrADeviceIsNotReadAsAScript) {
  ASSERT_EQ(system("mkdir -p torvane.3"), 0);
  read_script(3);
  EXPECT_TRUE(shown("opening ScriptFile \"torvane.3\""));
  // An endless device must not keep the reader busy for ever.
  read("include \"/dev/zero\"\nwaitfor \"after\"\n");
  EXPECT_TRUE(shown("(line 1) opening \"/dev/zero\""));
  EXPECT_EQ(shared().waitfor_count.load(), 1);
}

// A FIFO that nobody writes to would hold the open, and the thread reading
// the script with it.
TEST_F(ReaderTest, AFifoIsNotWaitedFor) {
  ASSERT_EQ(mkfifo("torvane.4", 0600), 0);
  read_script(4);
  EXPECT_TRUE(shown("opening ScriptFile \"torvane.4\""));
  // The same FIFO by way of an include: it is refused there as well, and the reading goes on with
  // the next line.
  read("include \"torvane.4\"\nwaitfor \"after\"\n");
  EXPECT_TRUE(shown("(line 1) opening \"torvane.4\""));
  EXPECT_EQ(shared().waitfor_count.load(), 1);
}

TEST_F(ReaderTest, LongLinesAreReadInPiecesOf200Bytes) {
  // The first 200 bytes are one line, the rest of the physical line the next.
  std::string line = std::string(200, 'x') + "waitfor \"tail\"\n";
  // The 1000 y's make five pieces of 200, none of them a statement, and the rule on the next
  // physical line is found again.
  read(line + std::string(1000, 'y') + "\nwaitfor \"end\"\n");
  ASSERT_EQ(shared().waitfor_count.load(), 2);
  EXPECT_EQ(waitfor(0), "tail");
  EXPECT_EQ(waitfor(1), "end");
}

TEST_F(ReaderTest, LineEndingsAndBinaryGarbage) {
  std::string text = "waitfor \"a\"\r\nwaitfor \"b\"";
  // Added on its own, because a zero byte inside a literal would end the text being appended.
  text += '\0';
  text += "waitfor \"c\"\x1awaitfor \"d\"\rjunk\n";
  read(text);
  // Four rules mean that the zero byte and the 0x1a each end a statement and that neither ends the
  // file.
  ASSERT_EQ(shared().waitfor_count.load(), 4);
  EXPECT_EQ(waitfor(3), "d");

  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 50; ++round) {
    std::string garbage(4096, 0);
    for (char& c : garbage) c = static_cast<char>(random());
    read(garbage);
    // What statements the bytes happen to form is left open. The table limit must hold, and
    // script_file must be back at -1 after the read.
    EXPECT_LE(shared().waitfor_count.load(), 400);
    EXPECT_EQ(shared().script_file, -1);
  }
}

TEST_F(ReaderTest, SendRunsOfBlanksAreReducedAndTheTextGoesToThePort) {
  if (!port_ready()) GTEST_SKIP() << "serial layer not built yet";
  // A missing closing quote is accepted and the text runs to the end of the line, while a missing
  // opening quote sends nothing. sendx still counts as send, SEND does not.
  read("send \"a  b\"\nsendx \"c\"\nSEND \"d\"\nsend no quotes\nsend \"open\n");
  std::vector<std::string> expected = {"a b", "c", "open"};
  EXPECT_EQ(port_->writes(), expected);
}

TEST_F(ReaderTest, EchoWritesToTheScreenNotToThePort) {
  read("echo \"Done\\13\\10\"\n");
  EXPECT_TRUE(shown("Done\r\n"));
  EXPECT_TRUE(port_->writes().empty());
  // The switch to the screen must be undone after the echo, or the next send would go to the
  // screen and miss the port.
  EXPECT_EQ(shared().echo_to_screen.load(), 0);
}

TEST_F(ReaderTest, InitRunsAKeyMacro) {
  // The letter reaches the recorder in upper case and the rest of the line as pending input. A
  // line without a macro in angle brackets runs nothing.
  read("init <alt-w>45\ninit nothing here\n");
  ASSERT_EQ(hot_keys.size(), 1u);
  EXPECT_EQ(hot_keys[0].letter, 'W');
  EXPECT_EQ(hot_keys[0].pending, "45");
  EXPECT_EQ(shared().pending_input[0], 0);
}

TEST_F(ReaderTest, AScriptThatReadsItselfThroughAKeyMacroStops) {
  // Acts as the load command would: the file name starts after the answer L and its semicolon, two
  // characters in.
  on_hot_key = [](char) { torvane::read_script_file(shared().pending_input + 2); };
  read("waitfor \"a\"\ninit <alt-l>L;torvane.0\n");
  // Each of the 20 nested reads reaches the init line once, and the next read is refused before it
  // gets there. The nest level is what stops this loop, not the check that turns away an include
  // of a file being read.
  EXPECT_EQ(hot_keys.size(), 20u);
  EXPECT_TRUE(shown("\a\r\n\"Included\" Files at Maximum Nest Level of 20\r\n"));
  EXPECT_EQ(shared().script_file, -1);
}

// One comma and some blanks may stand between the command and the mode. The mode is read without
// regard to case or inner blanks, and wait is taken when none is given. Where runs is false, the
// mode in the table is not compared.
TEST_F(ReaderTest, RunpgmModes) {
  struct Case {
    const char* line;
    bool runs;
    RunMode mode;
  } cases[] = {
      {"runpgm \"cmd\"", true, RunMode::wait},
      {"runpgm \"cmd\" wait", true, RunMode::wait},
      {"runpgm \"cmd\", Wait", true, RunMode::wait},
      {"runpgm \"cmd\" nowait", true, RunMode::nowait},
      {"runpgm \"cmd\" ,No Wait", true, RunMode::nowait},
      {"runpgm \"cmd\" DETACH", true, RunMode::detach},
      {"runpgm \"cmd\" later", false, RunMode::wait},
      {"runpgm \"cmd\" ,,wait", false, RunMode::wait},
      {"runpgm \"cmd", false, RunMode::wait},
      {"runpgm cmd", false, RunMode::wait},
  };
  for (const Case& c : cases) {
    // The recorder adds to the list across reads, so it is emptied for each case.
    programs.clear();
    read(std::string(c.line) + "\n");
    ASSERT_EQ(programs.size(), c.runs ? 1u : 0u) << c.line;
    if (c.runs) {
      EXPECT_EQ(programs[0].first, "cmd") << c.line;
      EXPECT_EQ(programs[0].second, c.mode) << c.line;
    }
  }
}

TEST_F(ReaderTest, StatementsActInFileOrder) {
  if (!port_ready()) GTEST_SKIP() << "serial layer not built yet";
  // Statements are carried out as the file is read, so the two sends reach the port in the order
  // in which they stand, with other statements between them.
  read("send \"one\"\nset dialprefix 9\nrunpgm \"prog\"\nsend \"two\"\n");
  std::vector<std::string> expected = {"one", "two"};
  EXPECT_EQ(port_->writes(), expected);
  ASSERT_EQ(programs.size(), 1u);
}

}  // namespace
}  // namespace script_test
