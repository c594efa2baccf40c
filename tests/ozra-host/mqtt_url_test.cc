/*
 * The broker URL of --events: what each form gives, what each mistake
 * says, and that the password shows in no message and no command line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt.h"

using ozra_program::BrokerUrl;

namespace {

struct GoodUrl {
	const char *text;
	const char *env;        /* OZRA_MQTT_PASSWORD, or nullptr */
	bool tls;
	const char *user;
	const char *password;   /* nullptr: none */
	const char *host;
	int port;
	const char *prefix;
	const char *display;
};

// The rows fix the defaults and the normal form: port 1883 for mqtt and 8883 for mqtts, a scheme
// in capitals accepted, the last slash of "site/north/" dropped, "p%40ss%3a1" decoded to "p@ss:1".
// A password in the URL wins over the one from the environment.
const GoodUrl good_urls[] = {
	{"mqtt://127.0.0.1/site", nullptr, false, "", nullptr, "127.0.0.1", 1883, "site",
		"mqtt://127.0.0.1:1883/site"},
	{"mqtt://broker.example:1884/site/north/", nullptr, false, "", nullptr, "broker.example", 1884,
		"site/north", "mqtt://broker.example:1884/site/north"},
	{"mqtts://ops@broker/site", nullptr, true, "ops", nullptr, "broker", 8883, "site",
		"mqtts://ops@broker:8883/site"},
	{"MQTT://ops:p%40ss%3a1@[::1]:9/x", nullptr, false, "ops", "p@ss:1", "::1", 9, "x",
		"mqtt://ops@[::1]:9/x"},
	{"mqtt://ops@h/p", "from-env", false, "ops", "from-env", "h", 1883, "p", "mqtt://ops@h:1883/p"},
	{"mqtt://ops:in-url@h/p", "from-env", false, "ops", "in-url", "h", 1883, "p",
		"mqtt://ops@h:1883/p"},
	{"mqtt://ops:@h/p", nullptr, false, "ops", "", "h", 1883, "p", "mqtt://ops@h:1883/p"},
};

TEST(MqttUrl, GoodFormsGiveTheirParts)
{
	for (const GoodUrl &c : good_urls) {
		BrokerUrl url;
		std::string error;

		SCOPED_TRACE(c.text);
		// An assertion, not an expectation: without a parsed url the comparisons below would say
		// nothing.
		ASSERT_EQ(ozra_program::parse_broker_url(c.text, c.env, &url, &error), 0) << error;
		EXPECT_TRUE(ozra_program::is_broker_url(c.text));
		EXPECT_EQ(url.tls, c.tls);
		EXPECT_EQ(url.user, c.user);
		EXPECT_EQ(url.has_password, c.password != nullptr);
		EXPECT_EQ(url.password, c.password != nullptr ? c.password : "");
		EXPECT_EQ(url.host, c.host);
		EXPECT_EQ(url.port, c.port);
		EXPECT_EQ(url.prefix, c.prefix);
		EXPECT_EQ(ozra_program::broker_display(url), c.display);
	}
}

// message is searched for inside the error, so a row may give just the part that sets its mistake
// apart.
struct BadUrl {
	const char *text;
	const char *env;
	const char *message;    /* part of the error */
};

/* Every case with user information carries the password "hunter2", which no error may show. */
const BadUrl bad_urls[] = {
	{"mqtt://h", nullptr, "the broker URL has no topic prefix: mqtt://[USER[:PASSWORD]@]HOST[:PORT]/TOPIC-PREFIX"},
	{"mqtt://u:hunter2@h/", nullptr, "the broker URL has no topic prefix"},
	{"mqtt://u:hunter2@h:0/p", nullptr, "the broker port '0' is not a number from 1 to 65535"},
	{"mqtt://h:65536/p", nullptr, "the broker port '65536' is not a number from 1 to 65535"},
	{"mqtt://h:/p", nullptr, "the broker URL has ':' but no port"},
	{"mqtt://h/a//b", nullptr, "the topic prefix 'a//b' has an empty level"},
	{"mqtt://h/a/#", nullptr, "the topic prefix 'a/#' has an empty level or one with '+', '#'"},
	{"mqtt://h/a/+/b", nullptr, "the topic prefix 'a/+/b' has"},
	{"mqtt://h/$SYS", nullptr, "the topic prefix '$SYS' starts with '$'"},
	{"mqtt://::1/x", nullptr, "an IPv6 broker address goes in brackets"},
	{"mqtt://[::1/x", nullptr, "is not [IPV6-ADDRESS]"},
	{"mqtt://u:hunter2%4@h/x", nullptr, "the broker password has a '%' that is not followed by two"},
	{"mqtt://u%zz:hunter2@h/x", nullptr, "the broker user name has a '%'"},
	{"mqtt://:hunter2@h/x", nullptr, "the broker URL has '@' but no user name"},
	{"mqtt://u:hunter2@/x", nullptr, "the broker URL has no host"},
	{"mqtt://bad!host/x", nullptr, "the broker host 'bad!host' is not a host name or address"},
	{"mqtt://bad\x1b[2Jhost/x", nullptr, "the broker host 'bad?[2Jhost' is not a host name"},
	{"mqtt://h/x", "hunter2", "OZRA_MQTT_PASSWORD is set but the broker URL names no user"},
	{"http://h/x", nullptr, "not a broker URL"},
};

TEST(MqttUrl, MistakesAreNamedWithoutThePassword)
{
	for (const BadUrl &c : bad_urls) {
		BrokerUrl url;
		std::string error;

		SCOPED_TRACE(c.text);
		EXPECT_EQ(ozra_program::parse_broker_url(c.text, c.env, &url, &error), -1);
		// The row with an escape byte in the host expects a '?' in its place, which keeps terminal
		// control sequences out of the error text.
		EXPECT_NE(error.find(c.message), std::string::npos) << error;
		EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
	}
}

TEST(MqttUrl, PasswordIsHiddenInPlace)
{
	// The stars keep the length: seven for "hunter2", three for "a@b", where the last '@' before
	// the host ends the password. A ':' and '@' inside the path, or in text that is no broker URL,
	// stay untouched.
	const std::vector<std::pair<std::string, std::string>> cases = {
		{"mqtt://ops:hunter2@h:1/p", "mqtt://ops:*******@h:1/p"},
		{"mqtts://ops:a@b@h/p", "mqtts://ops:***@h/p"},
		{"mqtt://ops@h/p", "mqtt://ops@h/p"},
		{"mqtt://h/p:x@y", "mqtt://h/p:x@y"},
		{"/tmp/events:x@y", "/tmp/events:x@y"},
	};

	for (const auto &[text, hidden] : cases) {
		std::string arg = text;

		// data() is the string's own writable buffer and arg keeps its size, so the password can
		// be overwritten but not shortened.
		ozra_program::hide_broker_password(arg.data());
		EXPECT_EQ(arg, hidden);
	}
}

TEST(MqttUrl, TopicLevels)
{
	EXPECT_TRUE(ozra_program::is_topic_level("radar-host-1"));
	// The bytes c3 b6 are one UTF-8 letter: a level is not limited to ASCII.
	EXPECT_TRUE(ozra_program::is_topic_level("h\xc3\xb6st"));
	// An empty level, the separator, the wildcards and a control character are refused;
	// "tab\there" is a tab followed by "here".
	for (const char *bad : {"", "a/b", "a+", "#", "a?", "tab\there"}) {
		EXPECT_FALSE(ozra_program::is_topic_level(bad)) << bad;
	}
}

} // namespace
