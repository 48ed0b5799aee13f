// The broker's URL, the topics and the messages a station publishes and the collector reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "broker_url.h"
#include "message_format.h"

namespace tavrin::fleet {
namespace {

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
        {"mqtt://user:secret@broker/plant", "--mqtt-user"},
    };
    for (const auto& [text, why] : cases) {
        std::string error;
        EXPECT_FALSE(parse_broker_url(text, &error)) << text;
        EXPECT_NE(error.find(why), std::string::npos) << text << ": " << error;
    }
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
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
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
    };
    for (const auto& [text, why] : cases) {
        std::string error;
        EXPECT_FALSE(parse_reading(text, &error)) << text;
        EXPECT_NE(error.find(why), std::string::npos) << text << ": " << error;
    }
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
    std::string sixty_five = "[";
    for (int i = 0; i < 65; ++i)
        sixty_five += (i == 0 ? "[" : ",[") + std::to_string(2 * i + 2) + "," +
                      std::to_string(2 * i + 2) + "]";
    sixty_five += "]";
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
    for (const auto& [text, why] : cases) {
        std::string error;
        EXPECT_FALSE(parse_stored(text, &error)) << text;
        EXPECT_NE(error.find(why), std::string::npos) << text << ": " << error;
    }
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
    std::string cut = "[";
    for (int i = 0; i < 64; ++i)
        cut += (i == 0 ? "[" : ",[") + std::to_string(10 * i + 5) + "," +
               std::to_string(10 * i + 6) + "]";
    cut += "]";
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
}

}  // namespace
}  // namespace tavrin::fleet
