// logMessage, postDocument and their records, driven directly: no host record reaches
// a log line of arbitrary length or a document yet.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "host/host_service.h"
#include "internal_test_support.h"

namespace korvel::testing {
namespace {

using host::kCodeDocument;
using host::kCodeLogLevelQuery;
using host::kCodeLogText;
using host::kModuleId;
using host::kServiceConfig;
using host::kServiceEvent;
using host::kServiceLog;

// A text whose every prefix is distinct, so a cut shows where it was made.
std::string patternText(size_t length) {
    std::string text;
    // The letters start again after z, so a text of 28 characters ends in "zab".
    for (size_t i = 0; i < length; ++i) {
        text += static_cast<char>('a' + i % 26);
    }
    return text;
}

// Checks what all records in these tests share: three fixed words, three zero words and zeros from
// offset 44 to the end. The words at 8, 12, 24, 28 and 40 are left out, because they may differ
// from one request to the next; the tests compare the record's named fields themselves.
void expectZeroOutsideTheFields(const HostRequestRecord& request) {
    EXPECT_EQ(request.wordAt(0), 184u);
    EXPECT_EQ(request.wordAt(4), 1u);
    EXPECT_EQ(request.wordAt(16), kModuleId);
    for (size_t offset : {20u, 32u, 36u}) {
        EXPECT_EQ(request.wordAt(offset), 0u) << "offset " << offset;
    }
    // The first byte that is not zero ends this helper but not the test that called it, so the
    // caller's later checks still run.
    for (size_t offset = 44; offset < host::kRequestSize; ++offset) {
        ASSERT_EQ(request.raw[offset], 0) << "offset " << offset;
    }
}

class HostServiceTest : public LoadedPluginTest {};

TEST_F(HostServiceTest, TheThresholdDecidesSignedWhichLevelsAreSent) {
    // The negative and extreme values show that the comparison is signed: read as unsigned,
    // INT32_MIN would lie above all four levels and hold every line back, while here it lets all
    // of them through.
    const int32_t thresholds[] = {-1, -2, INT32_MIN, 0, 1, 25, 26, 50, 75, 76, INT32_MAX};
    const int32_t levels[] = {0, 25, 50, 75};
    for (int32_t threshold : thresholds) {
        for (int32_t level : levels) {
            SCOPED_TRACE("threshold " + std::to_string(threshold) + ", level " +
                         std::to_string(level));
            recorder_.setLogThreshold(threshold);
            recorder_.clear();
            logMessage(level, "line at %d", level);
            // Equality is enough: threshold 25 lets level 25 through, threshold 26 does not.
            const bool sent = threshold == -1 || threshold <= level;
            const auto requests = recorder_.requests();
            // The threshold query is recorded even when no line follows, hence one request or two.
            // The assertion also guards the access to requests[1] below.
            ASSERT_EQ(requests.size(), sent ? 2u : 1u);
            EXPECT_EQ(requests[0].service, kServiceLog);
            EXPECT_EQ(requests[0].code, kCodeLogLevelQuery);
            EXPECT_FALSE(requests[0].hasData);
            expectZeroOutsideTheFields(requests[0]);
            if (sent) {
                EXPECT_EQ(requests[1].text(), "line at " + std::to_string(level));
            }
        }
    }
}

// Lines formatted from "%s%d%s", the pattern with the 7 in its middle; with control
// bytes, one at every 100th character, each sent as \xHH. The cut comes after the
// escaping, and lines longer than the stack buffer are formatted apart.
TEST_F(HostServiceTest, LongLinesAreCutExceptAtLevelZero) {
    struct Case {
        int32_t level;
        size_t length;  // of the formatted text
        bool controls;
        size_t sent;  // characters sent, before the zero
    };
    // Levels other than 0 stop at 511 characters, 512 bytes with the zero. Each control byte grows
    // from one character to four: length 300 has them at 99, 199 and 299, so 300 + 3 * 3 = 309 are
    // sent; length 505 has five and would give 520, so it is cut to 511; at level 0, 2000 has
    // twenty and gives 2060.
    const Case cases[] = {
        {25, 1, false, 1},     {25, 510, false, 510},  {25, 511, false, 511}, {25, 512, false, 511},
        {75, 513, false, 511}, {50, 5000, false, 511}, {0, 511, false, 511},  {0, 512, false, 512},
        {0, 513, false, 513},  {0, 5000, false, 5000}, {25, 300, true, 309},  {25, 505, true, 511},
        {25, 511, true, 511},  {0, 511, true, 526},    {0, 512, true, 527},   {50, 2000, true, 511},
        {0, 2000, true, 2060},
    };
    const char kControls[] = {'\x1b', '\n', '\x7f'};
    const char* const kEscaped[] = {"\\x1b", "\\x0a", "\\x7f"};
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + ", length " + std::to_string(c.length) +
                     (c.controls ? ", control bytes" : ""));
        recorder_.clear();
        std::string text = patternText(c.length);
        const size_t middle = text.size() / 2;
        // One digit replaces one letter, so the formatted text keeps the length of the case. With
        // length 1 the 7 is the whole text and both strings around it are empty.
        text[middle] = '7';
        std::string escaped;
        for (size_t i = 0; i < text.size(); ++i) {
            if (c.controls && i % 100 == 99) {
                // A control byte in the middle would replace the 7 in the expected text, while the
                // call below still prints it. A new case of length 398 would stop here, its middle
                // being 199.
                ASSERT_NE(i, middle);
                // Both arrays are read with the same index, so their order must agree: position 99
                // takes the first entry, 199 the second, 299 the third and 399 the first again.
                text[i] = kControls[i / 100 % 3];
                escaped += kEscaped[i / 100 % 3];
            } else {
                escaped += text[i];
            }
        }
        logMessage(c.level, "%s%d%s", text.substr(0, middle).c_str(), 7,
                   text.substr(middle + 1).c_str());
        const auto lines = recorder_.logLines();
        ASSERT_EQ(lines.size(), 1u);
        const HostRequestRecord& line = lines[0];
        EXPECT_EQ(line.service, kServiceLog);
        EXPECT_EQ(line.code, kCodeLogText);
        EXPECT_EQ(line.level, c.level);
        // For a log line the length counts the terminating zero, so 511 characters give 512. The
        // comparison of the data covers that byte too.
        EXPECT_EQ(line.dataLength, c.sent + 1);
        EXPECT_EQ(line.data, escaped.substr(0, c.sent) + '\0');
        expectZeroOutsideTheFields(line);
    }
}

TEST_F(HostServiceTest, FormatsItsArgumentsAndSkipsEmptyLines) {
    // The newline that ends the format is expected unchanged, unlike the newlines in the test
    // above, which come in through an argument and are sent as \x0a.
    logMessage(75, "usbdio error %d %s \n", -101, "Unable to open device");
    logMessage(25, "%s", "");
    EXPECT_EQ(logTexts(), std::vector<std::string>{"usbdio error -101 Unable to open device \n"});
    // The first call makes two requests, the query and the text; the second makes only its query.
    EXPECT_EQ(recorder_.requests().size(), 3u) << "the empty line still asked for the threshold";
}

TEST_F(HostServiceTest, ALogLineNeverThrows) {
    // Both the query and the text go to this service, so the very first request of each call
    // throws. An exception that left logMessage would fail the test.
    recorder_.setThrowing(kServiceLog, true);
    logMessage(0, "%s", patternText(600).c_str());
    logMessage(75, "short");
    EXPECT_EQ(recorder_.requests().size(), 2u) << "each stopped at its threshold query";
}

TEST_F(HostServiceTest, DocumentsGoWithoutTheirTerminator) {
    const std::string text = "<?xml ?><Kalo><Devices ID=\"4390912\"/></Kalo>";
    for (uint32_t service : {kServiceConfig, kServiceEvent}) {
        SCOPED_TRACE(service);
        recorder_.clear();
        postDocument(text, service);
        const auto requests = recorder_.requests();
        // A document goes out without a threshold query before it, unlike a log line.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].service, service);
        EXPECT_EQ(requests[0].code, kCodeDocument);
        EXPECT_EQ(requests[0].level, 0);
        // No byte is added for a zero here, in contrast to the length of a log line.
        EXPECT_EQ(requests[0].dataLength, text.size());
        EXPECT_EQ(requests[0].data, text);
        expectZeroOutsideTheFields(requests[0]);
    }
}

TEST_F(HostServiceTest, AFailedDocumentIsLoggedAtLevelZero) {
    struct Case {
        int32_t callbackResult;
        int32_t replyResult;
        int32_t threshold;
        std::vector<std::string> lines;
    };
    // Either result being nonzero is a failure, whatever its sign, and the line names both.
    // Threshold 0 still lets the level 0 line through; 25 holds it back.
    const Case cases[] = {
        {0, 0, -1, {}},
        {1, 0, -1, {"Korvel: event ret 1 error code 0"}},
        {0, -3, -1, {"Korvel: event ret 0 error code -3"}},
        {-2, 5, 0, {"Korvel: event ret -2 error code 5"}},
        {1, 1, 25, {}},  // the line is level 0, below this threshold
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.callbackResult) + "/" + std::to_string(c.replyResult));
        // All three settings are made anew for each case, so that nothing carries over from the
        // case before.
        recorder_.setCallbackResult(kServiceEvent, c.callbackResult);
        recorder_.setReplyResult(kServiceEvent, c.replyResult);
        recorder_.setLogThreshold(c.threshold);
        recorder_.clear();
        postDocument("<Kalo/>", kServiceEvent);
        EXPECT_EQ(logTexts(), c.lines);
        for (const HostRequestRecord& line : recorder_.logLines()) {
            EXPECT_EQ(line.level, 0);
        }
    }
}

}  // namespace
}  // namespace korvel::testing
