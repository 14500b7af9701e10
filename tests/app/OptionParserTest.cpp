/*
 * Feeds argument lists to the command-line parser and checks the values, the leftover arguments
 * and the result codes that come back. The helper parse() makes the same reads in the same order
 * for its callers: the flag, the two value options, the positional arguments, and last the
 * question whether options remain. The table test covers how arguments are split and claimed, and
 * later tests cover result codes, integer conversion and flags read without a target variable.
 */
#include "app/getopt/OptionParser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace GetOpt;

namespace {
struct Parsed {
    bool verbose = false;
    std::string outfile;
    int cores = 0;
    std::vector<std::string> positional;
    ResultCode outfileResult = OK;
    ResultCode coresResult = OK;
    bool remain = false;
};

// Takes the list by value because the program name is put in front of it, giving the parser the
// usual argv shape with the real arguments from index 1.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvex");
    // The pointers refer to the strings in args, so args must not change from here until the
    // parser is done.
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    OptionParser parser(static_cast<int>(argv.size()), argv.data());
    Parsed p;
    parser >> OptionPresent('v', "verbose", p.verbose);
    p.outfileResult = parser.read(_DefValOption<std::string>('x', "outfile", p.outfile, "")).lastResult();
    // The default of -1 tells an absent option from one without a usable value: the table expects
    // -1 when -c is not given and 0 when it is the last argument.
    p.coresResult = parser.read(_DefValOption<int>('c', "cores", p.cores, -1)).lastResult();
    // Read after the value options, so that the arguments they took are not listed: of -vx out.tre
    // in.phy only in.phy is left.
    parser >> _GlobalOption<std::vector<std::string>>(p.positional);
    // Asked after the reads, so it is true when an option was claimed by none of them, such as
    // --cores=4, whose whole text is taken as the name.
    p.remain = parser.optionsRemain();
    return p;
}

struct Case {
    const char* name;
    std::vector<std::string> args;
    bool verbose;
    std::string outfile;
    int cores;
    std::vector<std::string> positional;
    bool remain;
};
} // namespace

TEST(OptionParserTest, TokenisesAndReadsLikeTheCommandLineDefines) {
    // A value belongs to the last letter of a group: in -xv out.tre the v stands between x and the
    // argument, so x gets nothing and out.tre is positional. With -c 4 -c 8 the later value is
    // used and 4 joins the positional arguments.
    const std::vector<Case> cases = {
        {"grouped short options take the next argument",
         {"-vx", "out.tre", "in.phy"},
         true,
         "out.tre",
         -1,
         {"in.phy"},
         false},
        {"leading argument is positional", {"in.phy", "-v"}, true, "", -1, {"in.phy"}, false},
        {"value followed by an option is missing", {"-xv", "out.tre"}, true, "", -1, {"out.tre"}, false},
        {"long and short forms agree", {"--cores", "4", "a"}, false, "", 4, {"a"}, false},
        {"long option with equals sign is its own name", {"--cores=4", "a"}, false, "", -1, {"a"}, true},
        {"last occurrence wins, earlier value is positional",
         {"-c", "4", "-c", "8"},
         false,
         "",
         8,
         {"4"},
         false},
        {"flag given in both forms leaves the long one", {"-v", "--verbose", "a"}, true, "", -1, {"a"}, true},
        {"-x twice", {"-x", "a", "-x", "b", "in"}, false, "b", -1, {"a", "in"}, false},
        {"lone dash is an argument", {"-", "-v"}, true, "", -1, {"-"}, false},
        {"double dash is the option letter dash", {"--", "a"}, false, "", -1, {"a"}, true},
        {"dash dot is an argument", {"-v", "-.5"}, true, "", -1, {"-.5"}, false},
        {"negative numbers are options", {"-c", "-1", "a"}, false, "", 0, {"a"}, true},
        {"trailing value option without value keeps zero", {"a", "-c"}, false, "", 0, {"a"}, false},
        {"repeated flag", {"in.phy", "-v", "-v"}, true, "", -1, {"in.phy"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.verbose, c.verbose);
        EXPECT_EQ(p.outfile, c.outfile);
        EXPECT_EQ(p.cores, c.cores);
        EXPECT_EQ(p.positional, c.positional);
        EXPECT_EQ(p.remain, c.remain);
    }
}

TEST(OptionParserTest, ResultCodesOfValueReads) {
    EXPECT_EQ(parse({"-xv", "out"}).outfileResult, ArgumentNotFound);
    EXPECT_EQ(parse({"a"}).outfileResult, OK); // absent: default applied
    EXPECT_EQ(parse({"a", "-c"}).coresResult, ArgumentNotFound);
}

// Value and result are checked separately because a failed conversion can still store a number:
// 12abc stores 12 and reports InvalidFormat. A number too large for int gives 0, not the largest
// int.
TEST(OptionParserTest, IntegerValuesConvertTheirLeadingNumber) {
    struct Row {
        const char* text;
        int value;
        ResultCode result;
    };
    const Row rows[] = {{"12", 12, OK},
                        {" 12", 12, OK},
                        {"+12", 12, OK},
                        {"12abc", 12, InvalidFormat},
                        {"4x", 4, InvalidFormat},
                        {"abc", 0, InvalidFormat},
                        {"", 0, InvalidFormat},
                        {"2147483647", 2147483647, OK},
                        {"99999999999", 0, InvalidFormat}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const Parsed p = parse({"-c", row.text, "in"});
        EXPECT_EQ(p.cores, row.value);
        EXPECT_EQ(p.coresResult, row.result);
    }
}

TEST(OptionParserTest, PresenceWithoutTargetReportsThroughTheResult) {
    const char* argv[] = {"quorvex", "-vh"};
    OptionParser parser(2, argv);
    // The h is found inside the group -vh although nothing has read the v.
    EXPECT_EQ(parser.read(OptionPresent('h', "help")).lastResult(), OK);
    EXPECT_EQ(parser.read(OptionPresent('q', "quiet")).lastResult(), NotPresent);
    const char* longArgv[] = {"quorvex", "x", "--help"};
    OptionParser longParser(3, longArgv);
    EXPECT_EQ(longParser.read(OptionPresent('h', "help")).lastResult(), OK);
}
