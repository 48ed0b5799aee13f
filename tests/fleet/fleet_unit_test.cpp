// The broker's URL, the topics and the messages a station publishes and the collector reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "broker_url.h"
#include "expect_refusals.h"
#include "merged_csv.h"
#include "message_format.h"

namespace tavrin::fleet {
namespace {

// The text with its first `from` replaced by `to` (a test's case made from a good message).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

struct UrlCase {
    const char* text;
    bool tls;
    const char* host;
    int port;
    const char* prefix;
};

TEST(BrokerUrl, AcceptsHostsPortsAndPrefixes) {
    const UrlCase cases[] = {
        {"mqtt://broker/plant", false, "broker", 1883, "plant"},
        {"mqtt://broker:1884/plant/line3", false, "broker", 1884, "plant/line3"},
        {"mqtts://broker.example/plant", true, "broker.example", 8883, "plant"},
        {"mqtts://10.0.0.5:9999/a", true, "10.0.0.5", 9999, "a"},
        {"mqtt://[::1]:1883/p", false, "::1", 1883, "p"},
        {"mqtt://[fe80::1]/p", false, "fe80::1", 1883, "p"},
    };
    for (const UrlCase& c : cases) {
        std::string error;
        const auto url = parse_broker_url(c.text, &error);
        ASSERT_TRUE(url) << c.text << ": " << error;
        EXPECT_EQ(url->tls, c.tls) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->prefix, c.prefix) << c.text;
    }
    std::string error;
    EXPECT_EQ(parse_broker_url("mqtt://[::1]:1883/p", &error)->text(), "mqtt://[::1]:1883/p");
}

TEST(BrokerUrl, RefusesWhatIsNotOne) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://broker/plant", "must start with mqtt://"},
        {"mqtt://broker", "names no topic prefix"},
        {"mqtt://broker/", "names no topic prefix"},
        {"mqtt:///plant", "names no host"},
        {"mqtt://broker:0/plant", "1..65535"},
        {"mqtt://broker:65536/plant", "1..65535"},
        {"mqtt://broker:12ab/plant", "1..65535"},
        {"mqtt://broker:/plant", "1..65535"},
        {"mqtt://[::1/plant", "no closing ']'"},
        {"mqtt://broker/plant/#", "'+' or '#'"},
        {"mqtt://broker/plant/+/x", "'+' or '#'"},
        {"mqtt://broker/plant//x", "empty level"},
        {"mqtt://broker/plant/", "empty level"},
        {"mqtt://broker//x", "empty level"},
        {"mqtt://broker/$SYS/x", "may not begin with '$'"},
        {"mqtt://broker/$x", "may not begin with '$'"},
        {"mqtt://broker/$share/g/plant", "shared subscription"},
        {"mqtt://broker/$share", "shared subscription"},
        {"mqtt://user:secret@broker/plant", "--mqtt-user"},
    };
    expect_refusals(cases, [](const std::string& text, std::string* error) {
        return parse_broker_url(text, error).has_value();
    });
}

TEST(Topics, LevelsAndTheirParts) {
    EXPECT_EQ(reading_topic("plant/l3", "st-7", "ttyUSB0"), "plant/l3/st-7/ttyUSB0/reading");
    EXPECT_EQ(run_topic("plant/l3", "st-7", "ttyUSB0"), "plant/l3/st-7/ttyUSB0/run");
    EXPECT_EQ(status_topic("plant/l3", "st-7"), "plant/l3/st-7/status");
    EXPECT_EQ(stored_topic("plant/l3", "st-7", "ttyUSB0"), "plant/l3/st-7/ttyUSB0/stored");
    const TopicParts parts = split_topic("plant/l3", "plant/l3/st-7/ttyUSB0/reading");
    EXPECT_EQ(parts.station, "st-7");
    EXPECT_EQ(parts.meter, "ttyUSB0");
    EXPECT_EQ(parts.kind, "reading");
    const TopicParts stored = split_topic("plant/l3", stored_topic("plant/l3", "st-7", "m"));
    EXPECT_EQ(stored.station, "st-7");
    EXPECT_EQ(stored.meter, "m");
    EXPECT_EQ(stored.kind, "stored");
    for (const char* other : {"plant/l3/st-7/status", "plant/l3x/st/m/reading",
                              "plant/l3/st/m/reading/more", "other/st/m/reading"}) {
        EXPECT_EQ(split_topic("plant/l3", other).kind, "") << other;
    }
    for (const char* bad : {"", "a/b", "a+", "#", "tab\there"})
        EXPECT_FALSE(topic_level_error(bad).empty()) << bad;
    EXPECT_TRUE(topic_level_error("st-7.line_3").empty());
}

TEST(Topics, NamesAreBoundedAndClean) {
    const std::pair<std::string, const char*> cases[] = {
        // (name, why; "" for a good one)
        {std::string(kMostNameBytes, 's'), ""},
        {"st-\xc3\xa9", ""},
        {std::string(kMostNameBytes + 1, 's'), "is longer than 128 bytes"},
        {std::string(60000, 's'), "is longer than 128 bytes"},
        {"st\x7f", "control character"},
        {"st\xc2\x9b"
         "31m",
         "control character"},
        {"st\xff", "is not UTF-8"},
    };
    for (const auto& [name, why] : cases) {
        const std::string error = topic_level_error(name);
        EXPECT_NE(error.find(why), std::string::npos) << name.substr(0, 20) << ": " << error;
        EXPECT_EQ(error.empty(), *why == '\0') << name.substr(0, 20) << ": " << error;
    }
}

TEST(OutsideText, OnlyUtf8WithoutControlCharacters) {
    const std::pair<std::string, const char*> cases[] = {
        // (text, why; "" when it may pass)
        {"", ""},
        {"plain ASCII ~", ""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},  // é € and an emoji
        {"\xc2\xa0", ""},                              // U+00A0, the first after C1
        {std::string("a\0b", 3), "control character"},
        {"a\nb", "control character"},
        {"\x1b[2J", "control character"},
        {"\x7f", "control character"},
        {"\xc2\x80", "control character"},     // U+0080
        {"\xc2\x9f", "control character"},     // U+009F
        {"\xc0\x80", "is not UTF-8"},          // an overlong NUL
        {"\xe0\x80\xaf", "is not UTF-8"},      // an overlong '/'
        {"\xed\xa0\x80", "is not UTF-8"},      // a surrogate half
        {"\xf4\x90\x80\x80", "is not UTF-8"},  // above U+10FFFF
        {"\xe2\x82", "is not UTF-8"},          // cut short
        {"\x80", "is not UTF-8"},
        {"\xff", "is not UTF-8"},
    };
    for (const auto& [text, why] : cases) {
        const std::string error = outside_text_error(text);
        EXPECT_NE(error.find(why), std::string::npos) << shown_bytes(text, 40) << ": " << error;
        EXPECT_EQ(error.empty(), *why == '\0') << shown_bytes(text, 40) << ": " << error;
    }
}

TEST(ShownBytes, NothingReachesTheLogRaw) {
    const std::pair<std::string, const char*> cases[] = {
        {"plain {\"a\": 1}", "plain {\"a\": 1}"},
        {"two\nlines\r", "two\\x0alines\\x0d"},
        {"\x1b[2J\x07", "\\x1b[2J\\x07"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9 \xff", "caf\\xc3\\xa9 \\xff"},
        {std::string("nul\0", 4), "nul\\x00"},
    };
    for (const auto& [bytes, shown] : cases)
        EXPECT_EQ(shown_bytes(bytes, 80), shown) << shown;
    EXPECT_EQ(shown_bytes("abcdef", 3), "abc...");
    EXPECT_EQ(shown_bytes("abc", 3), "abc");
}

ReadingMessage sample_reading() {
    ReadingMessage r;
    r.station = "st \"7\"\\";
    r.meter = "ttyUSB0";
    r.group = 1;
    r.address = 12;
    r.run = "0123456789abcdef0123456789abcdef";
    r.seq = 42;
    r.time = "2026-05-01T12:34:56.789Z";
    r.value = 12.3456789012;
    r.unit = "mOHM";
    r.status = 0;
    r.status_name = "TAVRIN_OK";
    r.verdict = "PASS";
    r.source = "meter";
    return r;
}

TEST(ReadingMessage, RoundTripsAFailedAndAGoodReading) {
    ReadingMessage good = sample_reading();
    ReadingMessage failed = sample_reading();
    failed.value.reset();
    failed.unit.clear();
    failed.status = 231;
    failed.status_name = "TAVRIN_ERR_READ";
    failed.verdict.clear();
    for (const ReadingMessage& sent : {good, failed}) {
        std::string error;
        const auto got = parse_reading(sent.json(), &error);
        ASSERT_TRUE(got) << sent.json() << ": " << error;
        EXPECT_EQ(got->station, sent.station);
        EXPECT_EQ(got->group, sent.group);
        EXPECT_EQ(got->address, sent.address);
        EXPECT_EQ(got->run, sent.run);
        EXPECT_EQ(got->seq, sent.seq);
        EXPECT_EQ(got->time, sent.time);
        EXPECT_EQ(got->value.has_value(), sent.value.has_value());
        if (sent.value) {
            EXPECT_DOUBLE_EQ(*got->value, *sent.value);
        }
        EXPECT_EQ(got->unit, sent.unit);
        EXPECT_EQ(got->status, sent.status);
        EXPECT_EQ(got->status_name, sent.status_name);
        EXPECT_EQ(got->verdict, sent.verdict);
    }
    EXPECT_NE(failed.json().find("\"value\":null,\"unit\":null"), std::string::npos);
    EXPECT_NE(failed.json().find("\"verdict\":null"), std::string::npos);
}

TEST(ReadingMessage, RefusesWhatIsNotOne) {
    const std::string good = sample_reading().json();
    auto with = [&](const std::string& from, const std::string& to) {
        return replaced(good, from, to);
    };
    const std::pair<std::string, const char*> cases[] = {
        {"", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {good + "x", "text follows"},
        {with("\"seq\":42", "\"seq\":0"), "\"seq\" is not a whole number"},
        {with("\"seq\":42", "\"seq\":4.5"), "\"seq\" is not a whole number"},
        {with("\"seq\":42", "\"seq\":\"42\""), "\"seq\" is not a number"},
        {with("\"run\":\"0123456789abcdef0123456789abcdef\"", "\"run\":\"\""), "\"run\" is empty"},
        {with("\"station\":", "\"place\":"), "\"station\" is missing"},
        {with("\"value\":12.3456789", "\"value\":null,\"x\":12.3456789"),
         "\"value\" is missing for status 0"},
        {with("\"verdict\":\"PASS\"", "\"verdict\":\"MAYBE\""), "\"verdict\" is neither"},
        {with("\"group\":1", "\"group\":{\"a\":1}"), "no plain value"},
        {with("\"address\":12", "\"address\":1e999"), "no plain value"},
        {with("\"meter\":\"ttyUSB0\"", "\"meter\":\"tty\\uD800\""), "no plain value"},
        // Required texts are there and not empty; every text is bounded and clean.
        {with("\"time\":\"2026-05-01T12:34:56.789Z\"", "\"time\":\"\""), "\"time\" is empty"},
        {with("\"station\":\"st \\\"7\\\"\\\\\"", "\"station\":\"\""), "\"station\" is empty"},
        {with("\"meter\":\"ttyUSB0\"", "\"meter\":\"\""), "\"meter\" is empty"},
        {with("\"time\":\"2026-05-01T12:34:56.789Z\"",
              "\"time\":\"2026-05-01T12:34:56.789Z\\nst-forged,m\""),
         "\"time\" holds a control character"},
        {with("\"unit\":\"mOHM\"", "\"unit\":\"\\u001b[2J\""),
         "\"unit\" holds a control character"},
        {with("\"unit\":\"mOHM\"", "\"unit\":\"\\u009b2J\""), "\"unit\" holds a control character"},
        {with("\"source\":\"meter\"", "\"source\":\"met\xff\""), "\"source\" is not UTF-8"},
        {with("\"run\":\"0123456789abcdef0123456789abcdef\"",
              "\"run\":\"" + std::string(kMostNameBytes + 1, 'f') + "\""),
         "\"run\" is longer than 128 bytes"},
        {with("\"meter\":\"ttyUSB0\"", "\"meter\":\"" + std::string(60000, 'm') + "\""),
         "\"meter\" is longer than 128 bytes"},
        {with("\"unit\":\"mOHM\"", "\"unit\":null"), "\"unit\" is missing for a value"},
        // Found by the fuzz target: a unit without its value did not survive json() again.
        {with("\"value\":12.3456789012,\"unit\":\"mOHM\",\"status\":0",
              "\"value\":null,\"unit\":\"mOHM\",\"status\":5"),
         "\"unit\" is given without a value"},
    };
    expect_refusals(cases, [](const std::string& text, std::string* error) {
        return parse_reading(text, error).has_value();
    });
}

TEST(RunMessage, TheEndFollowsTheStart) {
    RunMessage run;
    run.run = "r1";
    run.station = "st";
    run.meter = "m";
    run.start = "2026-05-01T12:00:00.000+02:00";
    run.limits = "10m:20m";
    std::string error;
    auto got = parse_run(run.json(), &error);
    ASSERT_TRUE(got) << error;
    EXPECT_EQ(got->end, "");
    EXPECT_EQ(got->limits, "10m:20m");
    run.end = "2026-05-01T12:01:00.000+02:00";
    run.ended = "interrupted";
    run.readings = 17;
    got = parse_run(run.json(), &error);
    ASSERT_TRUE(got) << error;
    EXPECT_EQ(got->ended, "interrupted");
    EXPECT_EQ(got->readings, 17);
}

// {"run":"r1","stored":...}: the members as the collector writes them, in its order.
// "[[a,b],...]": count ranges, the i-th from step * i + first to step * i + last. Built by
// appending: GCC 12's link-time -Wstringop-overflow misjudges the operator+ form (bug 105329).
std::string range_list(int count, int step, int first, int last) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) {
        list.append(i == 0 ? "[" : ",[");
        list.append(std::to_string(step * i + first));
        list.append(",");
        list.append(std::to_string(step * i + last));
        list.append("]");
    }
    list.append("]");
    return list;
}

std::string stored_payload(const std::string& counts, const std::string& missing,
                           std::int64_t readings) {
    return "{\"run\":\"r1\"," + counts + ",\"missing\":" + missing +
           ",\"readings\":" + std::to_string(readings) + ",\"time\":\"2026-05-01T12:00:00.000Z\"}";
}

TEST(StoredMessage, ReadsWhatTheCollectorWrites) {
    struct Case {
        std::string payload;
        std::int64_t stored, through, readings;
        std::vector<SeqRange> missing;
    };
    const Case cases[] = {
        {stored_payload("\"stored\":0,\"through\":0", "[]", 0), 0, 0, 0, {}},
        {stored_payload("\"stored\":40,\"through\":40", "[]", 40), 40, 40, 40, {}},
        {stored_payload("\"stored\":5,\"through\":1", "[[2,3],[7,7]]", 0),
         5,
         1,
         0,
         {{2, 3}, {7, 7}}},
        {stored_payload("\"stored\":0,\"through\":0", "[[1,10]]", 10), 0, 0, 10, {{1, 10}}},
        // Touching ranges are still ranges; spaces anywhere between the tokens.
        {stored_payload("\"stored\":2,\"through\":2", " [ [ 3 , 4 ] , [5,6] ] ", 6),
         2,
         2,
         6,
         {{3, 4}, {5, 6}}},
        {stored_payload("\"stored\":9007199254740992,\"through\":9007199254740992", "[]", 0),
         9007199254740992,
         9007199254740992,
         0,
         {}},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto got = parse_stored(c.payload, &error);
        ASSERT_TRUE(got) << c.payload << ": " << error;
        EXPECT_EQ(got->run, "r1");
        EXPECT_EQ(got->stored, c.stored) << c.payload;
        EXPECT_EQ(got->through, c.through) << c.payload;
        EXPECT_EQ(got->readings, c.readings) << c.payload;
        EXPECT_EQ(got->missing, c.missing) << c.payload;
        EXPECT_EQ(got->time, "2026-05-01T12:00:00.000Z");
    }
}

TEST(StoredMessage, RefusesWhatIsNotOneOrDoesNotHoldTogether) {
    const std::string counts = "\"stored\":5,\"through\":1";
    const std::string sixty_five = range_list(65, 2, 2, 2);
    const std::pair<std::string, const char*> cases[] = {
        {"", "not a JSON object"},
        {stored_payload(counts, "[[2,3]]", 0) + "]", "text follows"},
        {stored_payload(counts, "[[2,3]", 0), "is not a list of at most 64 pairs"},
        {stored_payload(counts, "[[2,3,4]]", 0), "is not a list of at most 64 pairs"},
        {stored_payload(counts, "[[2]]", 0), "is not a list of at most 64 pairs"},
        {stored_payload(counts, "[2,3]", 0), "is not a list of at most 64 pairs"},
        {stored_payload(counts, "[[\"2\",3]]", 0), "is not a list of at most 64 pairs"},
        {stored_payload(counts, "[[2,3],]", 0), "is not a list of at most 64 pairs"},
        {stored_payload(counts, "[[2,3]][", 0), "members are not separated"},
        {stored_payload(counts, sixty_five, 0), "is not a list of at most 64 pairs"},
        {stored_payload(counts, "null", 0), "\"missing\" is not a list of ranges"},
        {stored_payload(counts, "[[2,3]],\"missing\":null", 0),
         "\"missing\" is not a list of ranges"},
        {"{\"run\":\"r1\",\"stored\":1,\"through\":1,\"readings\":0,\"time\":\"t\"}",
         "\"missing\" is missing"},
        {stored_payload(counts, "[[0,3]]", 0), "not FIRST..LAST, whole numbers from 1 up"},
        {stored_payload(counts, "[[3,2]]", 0), "not FIRST..LAST, whole numbers from 1 up"},
        {stored_payload(counts, "[[2,3.5]]", 0), "not FIRST..LAST, whole numbers from 1 up"},
        {stored_payload(counts, "[[2,1e300]]", 0), "not FIRST..LAST, whole numbers from 1 up"},
        {stored_payload(counts, "[[7,7],[2,3]]", 0), "out of order or overlapping"},
        {stored_payload(counts, "[[2,5],[5,7]]", 0), "out of order or overlapping"},
        {stored_payload(counts, "[[1,3]]", 0), "does not begin right after \"through\""},
        {stored_payload(counts, "[[3,4]]", 0), "does not begin right after \"through\""},
        {stored_payload(counts, "[]", 0), "with nothing \"missing\", \"through\" is not"},
        {stored_payload("\"stored\":3,\"through\":3", "[]", 4),
         "with nothing \"missing\", \"stored\" is not \"readings\""},
        {stored_payload(counts, "[[2,3],[9,9]]", 0), "is fewer than the seqs"},
        {stored_payload(counts, "[[2,3],[9,9]]", 9), "is fewer than the seqs"},
        {stored_payload(counts, "[[2,3]]", 10), "do not add up to \"readings\""},
        {stored_payload("\"stored\":5,\"through\":6", "[]", 0), "\"through\" is above \"stored\""},
        {stored_payload(counts, "[[2,3]]", 4), "\"stored\" is above \"readings\""},
        {stored_payload(counts, "[[2,3],[7,9]]", 8), "a range beyond \"readings\""},
        {stored_payload(counts, "[[2,3],[7,8]]", 8), "do not add up to \"readings\""},
        {stored_payload("\"stored\":-1,\"through\":0", "[]", 0),
         "\"stored\" is not a whole number"},
        {stored_payload("\"stored\":1,\"through\":0.5", "[]", 0), "\"through\" is not a whole"},
        {stored_payload(counts, "[]", -1), "\"readings\" is not a whole number"},
        {stored_payload("\"through\":1", "[]", 0), "\"stored\" is missing"},
        {"{\"run\":\"\",\"stored\":0,\"through\":0,\"missing\":[],\"readings\":0,\"time\":\"t\"}",
         "\"run\" is empty"},
        {"{\"run\":\"r1\",\"stored\":0,\"through\":0,\"missing\":[],\"readings\":0}",
         "\"time\" is missing"},
    };
    expect_refusals(cases, [](const std::string& text, std::string* error) {
        return parse_stored(text, error).has_value();
    });
    // A reading holds no lists, as before.
    std::string error;
    std::string reading = sample_reading().json();
    reading.replace(reading.find("\"group\":1"), 9, "\"group\":[[1,2]]");
    EXPECT_FALSE(parse_reading(reading, &error));
    EXPECT_NE(error.find("no plain value"), std::string::npos) << error;
}

TEST(StoredMessage, WritesWhatItReadsAndAtMostTheFirstRanges) {
    StoredMessage sent;
    sent.run = "0123456789abcdef0123456789abcdef";
    sent.stored = 70;
    sent.through = 1;
    for (std::int64_t seq = 2; seq < 2 + 2 * 70; seq += 2)
        sent.missing.push_back({seq, seq});
    sent.time = "2026-05-01T12:00:00.000Z";
    std::string error;
    const auto got = parse_stored(sent.json(), &error);
    ASSERT_TRUE(got) << sent.json() << ": " << error;
    EXPECT_EQ(got->missing.size(), kMostMissingRanges);
    EXPECT_TRUE(std::equal(got->missing.begin(), got->missing.end(), sent.missing.begin()));
    EXPECT_EQ(got->stored, 70);
    sent.missing.resize(2);
    sent.readings = 200;
    EXPECT_EQ(sent.json(),
              "{\"run\":\"0123456789abcdef0123456789abcdef\",\"stored\":70,\"through\":1,"
              "\"missing\":[[2,2],[4,4]],\"readings\":200,\"time\":\"2026-05-01T12:00:00.000Z\"}");
}

TEST(StoredMessage, ConfirmsWhatItTellsOfAndNothingBeyond) {
    struct Case {
        const char* what;
        std::string payload;
        std::int64_t told;
        std::vector<std::int64_t> stored, not_stored;
    };
    const std::string cut = range_list(64, 10, 5, 6);
    const Case cases[] = {
        {"nothing stored yet",
         stored_payload("\"stored\":0,\"through\":0", "[]", 0),
         0,
         {},
         {0, 1, 2}},
        {"every seq up to through",
         stored_payload("\"stored\":3,\"through\":3", "[]", 0),
         3,
         {1, 2, 3},
         {0, 4}},
        // Seen up to 5 + 3 lacking = 8: 4 and 8 are stored, the listed ones are not.
        {"an open run: up to the highest seen",
         stored_payload("\"stored\":5,\"through\":1", "[[2,3],[7,7]]", 0),
         8,
         {1, 4, 5, 6, 8},
         {2, 3, 7, 9}},
        {"an ended run: up to its count",
         stored_payload("\"stored\":7,\"through\":1", "[[2,3],[7,7]]", 10),
         10,
         {1, 4, 5, 6, 8, 9, 10},
         {2, 3, 7, 11}},
        {"a cut list: up to its last range",
         stored_payload("\"stored\":600,\"through\":4", cut, 0),
         636,
         {4, 7, 14, 634},
         {5, 6, 15, 635, 636, 637, 900}},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto got = parse_stored(c.payload, &error);
        ASSERT_TRUE(got) << c.what << ": " << error;
        EXPECT_EQ(got->told_through(), c.told) << c.what;
        for (const std::int64_t seq : c.stored)
            EXPECT_TRUE(got->confirms(seq)) << c.what << ": seq " << seq;
        for (const std::int64_t seq : c.not_stored)
            EXPECT_FALSE(got->confirms(seq)) << c.what << ": seq " << seq;
    }
}

RunMessage sample_run() {
    RunMessage run;
    run.run = "0123456789abcdef0123456789abcdef";
    run.station = "st-a";
    run.meter = "m1";
    run.tool = "tavrin 1.8.0";
    run.start = "2026-05-01T12:00:00.000+02:00";
    run.where = "the simulated meter on /dev/pts/4";
    run.source = "simulated";
    return run;
}

TEST(RunMessage, RefusesWhatIsNotOne) {
    const std::string good = sample_run().json();
    auto with = [&](const std::string& from, const std::string& to) {
        return replaced(good, from, to);
    };
    const std::pair<std::string, const char*> cases[] = {
        {with("\"station\":\"st-a\"", "\"station\":\"\""), "\"station\" is empty"},
        {with("\"meter\":\"m1\"", "\"meter\":\"\""), "\"meter\" is empty"},
        {with("\"run\":\"0123456789abcdef0123456789abcdef\"", "\"run\":\"\""), "\"run\" is empty"},
        {with("\"start\":\"2026-05-01T12:00:00.000+02:00\"", "\"start\":\"\""),
         "\"start\" is empty"},
        {with("\"station\":\"st-a\"", "\"station\":null"), "\"station\" is missing"},
        {with("\"where\":\"the simulated meter on /dev/pts/4\"",
              "\"where\":\"" + std::string(kMostTextBytes + 1, 'w') + "\""),
         "\"where\" is longer than 1024 bytes"},
        {with("\"where\":\"the simulated meter on /dev/pts/4\"",
              "\"where\":\"\\u001b]0;x\\u0007\""),
         "\"where\" holds a control character"},
        {with("\"station\":\"st-a\"", "\"station\":\"" + std::string(200, 's') + "\""),
         "\"station\" is longer than 128 bytes"},
        // Found by the fuzz target: an "ended" without its "end" did not survive json() again.
        {with("\"ended\":null", "\"ended\":\"complete\",\"readings\":2"),
         "\"end\" is missing for the run's end"},
        {with("\"end\":null", "\"end\":\"2026-05-01T12:01:00.000+02:00\""),
         "\"ended\" is missing for the run's end"},
        {with("\"end\":null,\"ended\":null",
              "\"end\":\"2026-05-01T12:01:00.000+02:00\",\"ended\":\"maybe\""),
         "\"ended\" is neither complete, failed nor interrupted"},
    };
    expect_refusals(cases, [](const std::string& text, std::string* error) {
        return parse_run(text, error).has_value();
    });
    std::string error;
    RunMessage longest = sample_run();
    longest.where = std::string(kMostTextBytes, 'w');
    EXPECT_TRUE(parse_run(longest.json(), &error)) << error;
}

// What the collector makes of a message: its topic and payload together.
TEST(CollectedMessage, TheTopicAndThePayloadAgree) {
    using Kind = CollectedMessage::Kind;
    const std::string reading = sample_reading().json();  // station "st \"7\"\\", meter ttyUSB0
    const std::string run = sample_run().json();          // station st-a, meter m1
    const std::string reading_topic = "p/l3/st \"7\"\\/ttyUSB0/reading";
    struct Case {
        std::string topic;
        std::string payload;
        Kind kind;
        const char* why;
    };
    const Case cases[] = {
        {reading_topic, reading, Kind::kReading, ""},
        {"p/l3/st-a/m1/run", run, Kind::kRun, ""},
        {"p/l3/st-a/m1/run", "", Kind::kRunCleared, ""},
        {"p/l3/evil/m1/run", run, Kind::kMalformed, "its station or meter is not the topic's"},
        {"p/l3/st-a/m2/run", run, Kind::kMalformed, "its station or meter is not the topic's"},
        {"p/l3/evil/ttyUSB0/reading", reading, Kind::kMalformed,
         "its station or meter is not the topic's"},
        {"p/l3//m1/run", run, Kind::kMalformed, "the topic's station level is empty"},
        {"p/l3//ttyUSB0/reading", reading, Kind::kMalformed, "the topic's station level is empty"},
        {"p/l3/st-a//reading", reading, Kind::kMalformed, "the topic's meter level is empty"},
        {"p/l3/" + std::string(200, 's') + "/m/reading", reading, Kind::kMalformed,
         "the topic's station level is longer than 128 bytes"},
        {"p/l3/st-a/m1/status", run, Kind::kMalformed, "the topic is not <prefix>/"},
        {"p/l3/st-a/m1/reading/x", reading, Kind::kMalformed, "the topic is not <prefix>/"},
        {"p/l3/st-a/m1/reading", "", Kind::kMalformed, "not a JSON object"},
    };
    for (const Case& c : cases) {
        const CollectedMessage message = read_collected_message("p/l3", c.topic, c.payload);
        EXPECT_EQ(message.kind, c.kind) << c.topic << ": " << message.error;
        EXPECT_NE(message.error.find(c.why), std::string::npos) << c.topic << ": " << message.error;
        EXPECT_EQ(message.error.empty(), *c.why == '\0') << c.topic << ": " << message.error;
    }
    // The start as the store keeps it: in UTC (sample_run()'s is 12:00 at +02:00).
    EXPECT_EQ(read_collected_message("p/l3", "p/l3/st-a/m1/run", run).run.start,
              "2026-05-01T10:00:00.000Z");
}

TEST(MergedCsv, QuotedAndNeutralised) {
    const std::pair<const char*, const char*> fields[] = {
        {"st-7", "st-7"},
        {"", ""},
        {"a,b,c", "\"a,b,c\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"=cmd|calc!A1", "'=cmd|calc!A1"},
        {"+1", "'+1"},
        {"-0.5", "'-0.5"},  // a text field, so it is text (numbers are no text fields)
        {"@SUM(A1)", "'@SUM(A1)"},
        {"=a,b", "\"'=a,b\""},
        {"mid=dle", "mid=dle"},
        {" padded ", "\" padded \""},
    };
    for (const auto& [text, field] : fields)
        EXPECT_EQ(csv_text_field(text), field) << text;

    ReadingMessage r = sample_reading();
    r.station = "=evil,st";
    r.value = -0.5;
    r.unit = "@u";
    std::string why;
    EXPECT_EQ(merged_csv_row(r, &why),
              "\"'=evil,st\",ttyUSB0,1,12,0123456789abcdef0123456789abcdef,42,"
              "2026-05-01T12:34:56.789Z,-0.5,'@u,0,meter,PASS");
    EXPECT_EQ(merged_csv_heading(),
              "station,meter,group,address,run,seq,time,value,unit,status,source,verdict");
    for (std::string ReadingMessage::*member :
         {&ReadingMessage::station, &ReadingMessage::time, &ReadingMessage::source}) {
        ReadingMessage bad = sample_reading();
        bad.*member += "\nst-forged,m,0,0,x,1,t,0.001,OHM,0,meter,PASS";
        why.clear();
        EXPECT_FALSE(merged_csv_row(bad, &why)) << bad.*member;
        EXPECT_NE(why.find("holds a control character"), std::string::npos) << why;
    }
}

TEST(Json, EscapesAndNumbers) {
    JsonWriter out;
    out.text("t", "a\"b\\c\n\x01").number("n", 0.000012345).number("inf", 1.0 / 0.0);
    EXPECT_EQ(out.str(), "{\"t\":\"a\\\"b\\\\c\\n\\u0001\",\"n\":1.2345e-05,\"inf\":null}");
    std::string error;
    const auto json =
        parse_flat_json(R"( { "u" : "\u00e9\u20ac\/", "b" : true , "n": -1.5e2 } )", &error);
    ASSERT_TRUE(json) << error;
    EXPECT_EQ(std::get<std::string>(json->at("u")), "\xc3\xa9\xe2\x82\xac/");
    EXPECT_EQ(std::get<bool>(json->at("b")), true);
    EXPECT_EQ(std::get<double>(json->at("n")), -150.0);
    EXPECT_EQ(utc_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'500))),
              "1970-01-01T00:00:01.500Z");
    // Before 1970 (a --keep of centuries): the milliseconds of the second, never negative.
    EXPECT_EQ(utc_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))),
              "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace tavrin::fleet
