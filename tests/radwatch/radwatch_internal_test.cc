/*
 * The target table and the track validity test, from inside the plug-in:
 * this file compiles radwatch.cc into the test so that its file-local
 * callbacks can be driven against the host's real hash container. (Its
 * descriptor registration outside the loader is ignored by the host.)
 */
#include "radwatch.cc"

#include <cmath>
#include <ctime>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "host_api.h"

namespace {

class LogCapture {
public:
	LogCapture()
	{
		ozra_host::set_log_sink([this](int, std::string_view line) {
			std::lock_guard<std::mutex> guard(lock_);
			text_ += line;
			text_ += '\n';
		});
	}
	~LogCapture() { ozra_host::set_log_sink(nullptr); }
	std::string text() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return text_;
	}

private:
	mutable std::mutex lock_;
	std::string text_;
};

/* An initialised instance whose table the tests fill; destroyed with everything left in it. */
class TargetTable : public ::testing::Test {
protected:
	void SetUp() override
	{
		baseline_ = ozra_host::live_allocations();
		cfg_ = ozra_host::make_category({{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", "1"},
			{"UDP_LISTEN_PORT", "2"}});
		ASSERT_EQ(elta_sensor_init(cfg_.get(), "00a1", &impl_), 0);
		dev_ = static_cast<elta_sensor *>(impl_);
	}
	void TearDown() override
	{
		elta_sensor_destroy(impl_);
		cfg_.reset();
		ozra_host::set_module_debug("radwatch", 0);
		EXPECT_EQ(ozra_host::live_allocations(), baseline_);
	}

	/* Adds a target and drops the test's reference; the table keeps its own. */
	elta_target *add(uint32_t id, time_t last_updated)
	{
		elta_target *t = create_target(dev_, id, ozra_tvnow());
		EXPECT_NE(t, nullptr);
		t->last_updated = last_updated;
		ao2_t_ref(t, -1, "");
		return t;
	}

	elta_target *find(uint32_t id)
	{
		auto *t = static_cast<elta_target *>(
			ao2_t_find(dev_->targets, (const void *)(uintptr_t)id, OBJ_SEARCH_KEY, ""));
		if (t != nullptr) {
			ao2_t_ref(t, -1, "");
		}
		return t;
	}

	long baseline_ = 0;
	ozra_host::CategoryPtr cfg_;
	void *impl_ = nullptr;
	elta_sensor *dev_ = nullptr;
};

TEST_F(TargetTable, KeySearchUsesAll32Bits)
{
	const uint32_t ids[] = {1, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF};
	elta_target *added[5];

	for (size_t i = 0; i < 5; i++) {
		added[i] = add(ids[i], time(nullptr));
	}
	for (size_t i = 0; i < 5; i++) {
		SCOPED_TRACE(ids[i]);
		EXPECT_EQ(find(ids[i]), added[i]);
	}
	EXPECT_EQ(find(0x80000002), nullptr);
	EXPECT_EQ(find(2), nullptr);

	elta_target probe {};
	probe.target_id = 0x80000001;
	auto *t = static_cast<elta_target *>(ao2_t_find(dev_->targets, &probe, OBJ_SEARCH_OBJECT, ""));
	EXPECT_EQ(t, added[3]);
	ao2_t_ref(t, -1, "");
}

TEST_F(TargetTable, SweepRemovesTargetsOlderThanTwoHours)
{
	ozra_host::set_module_debug("radwatch", 8);

	/* The ages are exact only while the clock's second does not change under the sweep. */
	for (int attempt = 0; attempt < 3; attempt++) {
		LogCapture log;
		time_t now = time(nullptr);

		add(10, now - 7200);
		add(11, now - 7201);
		add(0x80000005, now - 100000);
		add(13, now);
		sweep_outdated_targets(dev_);
		if (time(nullptr) != now) {
			ao2_t_callback(dev_->targets, OBJ_UNLINK | OBJ_MULTIPLE | OBJ_NODATA, nullptr,
				nullptr, "empty the table");
			continue;
		}

		EXPECT_NE(find(10), nullptr);
		EXPECT_EQ(find(11), nullptr);
		EXPECT_EQ(find(0x80000005), nullptr);
		EXPECT_NE(find(13), nullptr);
		EXPECT_EQ(ao2_container_count(dev_->targets), 2);
		EXPECT_NE(log.text().find("Target outdated: 11. Removing."), std::string::npos) << log.text();
		EXPECT_NE(log.text().find("Target outdated: -2147483643. Removing."), std::string::npos);
		EXPECT_EQ(log.text().find("Target outdated: 10."), std::string::npos);
		return;
	}
	FAIL() << "the clock's second changed under every sweep";
}

TEST(TrackValidity, EnumerationsAndCoordinates)
{
	struct Case {
		const char *name;
		void (*change)(elta_track &);
		int valid;
	};
	const Case cases[] = {
		{"create", [](elta_track &) {}, 1},
		{"update", [](elta_track &t) { t.db_action = ELTA_DB_ACTION_UPDATE; }, 1},
		{"delete", [](elta_track &t) { t.db_action = ELTA_DB_ACTION_DELETE; }, 1},
		{"db_action 0", [](elta_track &t) { t.db_action = 0; }, 0},
		{"db_action 4", [](elta_track &t) { t.db_action = 4; }, 0},
		{"db_action 2^31", [](elta_track &t) { t.db_action = 0x80000000; }, 0},
		{"db_state 5", [](elta_track &t) { t.db_state = 5; }, 1},
		{"db_state 6", [](elta_track &t) { t.db_state = 6; }, 0},
		{"type 2", [](elta_track &t) { t.type = 2; }, 1},
		{"type 3", [](elta_track &t) { t.type = 3; }, 0},
		{"trg_type 3", [](elta_track &t) { t.trg_type = 3; }, 1},
		{"trg_type 4", [](elta_track &t) { t.trg_type = 4; }, 0},
		{"trg_type 2^32-1", [](elta_track &t) { t.trg_type = 0xFFFFFFFF; }, 0},
		{"type_confidence 99", [](elta_track &t) { t.type_confidence = 99; }, 1},
		{"x 0", [](elta_track &t) { t.x_position = 0.0f; }, 0},
		{"x -0", [](elta_track &t) { t.x_position = -0.0f; }, 0},
		{"y 0", [](elta_track &t) { t.y_position = 0.0f; }, 0},
		{"x NaN", [](elta_track &t) { t.x_position = NAN; }, 1},
		{"tiny y", [](elta_track &t) { t.y_position = 1e-30f; }, 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		elta_track t {};
		t.db_action = ELTA_DB_ACTION_CREATE;
		t.x_position = 1000.0f;
		t.y_position = 500.0f;
		c.change(t);
		EXPECT_EQ(is_track_valid(&t), c.valid);
	}
}

} // namespace
