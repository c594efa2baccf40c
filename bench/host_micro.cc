/*
 * host_micro: Google Benchmark micro-benchmarks of the host services that the
 * plug-ins' hot paths call, so that a change to one of them can be judged on
 * its own before the end-to-end figures are run again.
 *
 *   BM_RadarEvent           one radar event as the radar plug-in builds it:
 *                           entry, ten classifiers with the plug-in's value
 *                           formats, push (nobody subscribed), release
 *   BM_Classifier           one classifier of the JSON-object kind
 *   BM_UuidText             a time-based UUID and its text form
 *   BM_TargetSweep/N        one expiry pass over a 256-bucket table of N
 *                           targets that all stay (per-target time reported)
 *   BM_CameraFrame/BYTES    one camera frame: frame, zero-filled buffer of
 *                           BYTES + 64 with one copy, slots set, release
 *
 * Run by scripts/bench with its output in build/bench/host_micro.json; the
 * figures' table does not depend on it.
 */
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/time.h>

#include "ozra/ozra.h"

static const unsigned sweep_buckets = 256;

/* A target as the table holds it: only the key and the age matter here. */
struct micro_target {
	uint32_t id;          /* the hash key */
	time_t last_updated;  /* never old enough to be swept */
};

static struct timeval micro_now()
{
	struct timeval tv;

	gettimeofday(&tv, nullptr);
	return tv;
}

static void BM_RadarEvent(benchmark::State &state)
{
	struct timeval now = micro_now();
	const char *context = "9d7e7a34-0f0b-11ef-8000-0242ac120002";

	for (auto _ : state) {
		struct ozra_auditentry *e = ozra_auditentry_alloc2("0a01", OZRA_AUDIT_SOURCE_SENSOR, 81, context, now);

		ozra_auditentry_add_classifier2(e, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
		ozra_auditentry_add_classifier2(e, "EVENT-DESTINATION", "{\"value\":\"1\"}");
		ozra_auditentry_add_classifier2(e, "GEO-target",
			"{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}",
			(long)now.tv_sec, (long)now.tv_usec / 1000, (long)now.tv_sec, (long)now.tv_usec / 1000);
		ozra_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 31.995508);
		ozra_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", 35.010593);
		ozra_auditentry_add_classifier2(e, "GEO-Elta-type", "{\"value\":\"%s\"}", "HUMAN");
		ozra_auditentry_add_classifier2(e, "GEO-Elta-type-confidence", "{\"value\":\"%s\"}", "CONFIRM");
		ozra_auditentry_add_classifier2(e, "GEO-Elta-target", "{\"value\":\"%s\"}", "MAN");
		ozra_auditentry_add_classifier2(e, "GEO-Elta-target-confidence", "{\"value\":\"%.6f\"}", 0.75);
		ozra_auditentry_add_classifier2(e, "message", "{\"text\":\"%s\"}", "MAN");
		ozra_auditlog_push(e);
		__ao2_ref(e, -1, "", OZRA_CALLER);
	}
}
BENCHMARK(BM_RadarEvent);

static void BM_Classifier(benchmark::State &state)
{
	struct ozra_auditentry *e = ozra_auditentry_alloc2("0a01", OZRA_AUDIT_SOURCE_SENSOR, 81, "", micro_now());
	long n = 0;

	for (auto _ : state) {
		ozra_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 31.995508);
		if (++n == 10000) {
			/* keep the entry's list short, so that growth does not count */
			state.PauseTiming();
			__ao2_ref(e, -1, "", OZRA_CALLER);
			e = ozra_auditentry_alloc2("0a01", OZRA_AUDIT_SOURCE_SENSOR, 81, "", micro_now());
			n = 0;
			state.ResumeTiming();
		}
	}
	__ao2_ref(e, -1, "", OZRA_CALLER);
}
BENCHMARK(BM_Classifier);

static void BM_UuidText(benchmark::State &state)
{
	char text[40];

	for (auto _ : state) {
		struct ozra_uuid *u = ozra_uuid_generate_time(micro_now());

		memset(text, 0, sizeof(text));
		ozra_uuid_to_str(u, text, sizeof(text));
		benchmark::DoNotOptimize(text);
		__ozra_free(u, OZRA_CALLER);
	}
}
BENCHMARK(BM_UuidText);

static int micro_hash(const void *obj, int flags)
{
	if ((flags & OBJ_SEARCH_KEY) != 0) {
		return static_cast<int>(reinterpret_cast<uintptr_t>(obj)); /* the key value itself */
	}
	return static_cast<int>(static_cast<const micro_target *>(obj)->id);
}

static int micro_cmp(void *obj, void *arg, int flags)
{
	auto key = (flags & OBJ_SEARCH_KEY) != 0 ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg))
						 : static_cast<micro_target *>(arg)->id;

	return static_cast<micro_target *>(obj)->id == key ? CMP_MATCH : 0;
}

/* The expiry test of the radar's table: older than two hours. */
static int micro_outdated(void *obj, void *, int)
{
	return time(nullptr) - static_cast<micro_target *>(obj)->last_updated > 7200 ? CMP_MATCH : 0;
}

static void BM_TargetSweep(benchmark::State &state)
{
	struct ao2_container *c = __ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, sweep_buckets,
		micro_hash, nullptr, micro_cmp, "", OZRA_CALLER);
	auto n = static_cast<uint32_t>(state.range(0));

	for (uint32_t i = 0; i < n; i++) {
		auto *t = static_cast<micro_target *>(__ao2_alloc(sizeof(micro_target), nullptr,
			AO2_ALLOC_OPT_LOCK_MUTEX, "", OZRA_CALLER));

		t->id = 700001 + i;
		t->last_updated = time(nullptr);
		__ao2_link(c, t, 0, "", OZRA_CALLER);
		__ao2_ref(t, -1, "", OZRA_CALLER);
	}
	for (auto _ : state) {
		void *it = __ao2_callback(c, OBJ_UNLINK | OBJ_MULTIPLE, micro_outdated, nullptr, "", OZRA_CALLER);

		if (it != nullptr) {
			ao2_iterator_destroy(static_cast<struct ao2_iterator *>(it));
		}
	}
	state.counters["per_target"] = benchmark::Counter(static_cast<double>(n),
		benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
	__ao2_cleanup_debug(c, "", OZRA_CALLER);
}
BENCHMARK(BM_TargetSweep)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

static void BM_CameraFrame(benchmark::State &state)
{
	auto size = static_cast<size_t>(state.range(0));
	std::vector<uint8_t> unit(size, 0x41);
	struct timeval now = micro_now();

	for (auto _ : state) {
		struct ozra_frame *f = ozra_frame_alloc("0b01", OZRA_STREAM_FULL);
		auto *buf = static_cast<uint8_t *>(__ao2_alloc(size + 64, nullptr, AO2_ALLOC_OPT_LOCK_MUTEX, "", OZRA_CALLER));

		memcpy(buf + 33, unit.data(), size);
		ozra_frame_set_data(f, OZRA_FRAMEDATA_ENCODED, buf, size + 33, OZRA_ALLOC_REF);
		ozra_frame_set_codec(f, OZRA_CODEC_H264);
		ozra_frame_set_pts(f, now);
		__ao2_cleanup_debug(f, "", OZRA_CALLER);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_CameraFrame)->Arg(8 << 10)->Arg(64 << 10);

BENCHMARK_MAIN();
