/*
 * The words of a radar track's geo event: the names of its classifiers, in
 * the order the event carries them, and the words that their values take.
 * The plug-in writes events with them and the tools that read the events
 * back (tools/geo-events, track-map) look for the same words, so that the
 * two cannot drift apart. Header only, no dependencies: C++20 constants.
 */
#ifndef RADWATCH_RW_WORDS_H
#define RADWATCH_RW_WORDS_H

#include <cstdint>

/* The classifiers of a track event, in their fixed order. */
enum rw_words_classifier {
	RW_WORDS_EVENT_SOURCE,
	RW_WORDS_EVENT_DESTINATION,
	RW_WORDS_GEO_TARGET,         /* the target's creation and event times */
	RW_WORDS_GEO_LAT,
	RW_WORDS_GEO_LNG,
	RW_WORDS_TYPE,               /* one of rw_words_type */
	RW_WORDS_TYPE_CONFIDENCE,    /* one of rw_words_confidence */
	RW_WORDS_TARGET,             /* one of rw_words_target */
	RW_WORDS_TARGET_CONFIDENCE,  /* the classifier's confidence, a number */
	RW_WORDS_MESSAGE,            /* the target word again, as the event's text */
	RW_WORDS_CLASSIFIER_COUNT,
};

inline constexpr const char *rw_words_classifiers[RW_WORDS_CLASSIFIER_COUNT] = {
	"EVENT-SOURCE",
	"EVENT-DESTINATION",
	"GEO-target",
	"GEO-lat",
	"GEO-lng",
	"GEO-Elta-type",
	"GEO-Elta-type-confidence",
	"GEO-Elta-target",
	"GEO-Elta-target-confidence",
	"message",
};

/* The motion classifiers that a radar configured with EVENT_MOTION adds after the ten. */
enum rw_words_motion_classifier {
	RW_WORDS_GEO_SPEED,          /* metres per second, two decimals */
	RW_WORDS_GEO_HEADING,        /* degrees clockwise from north, one decimal */
	RW_WORDS_MOTION_COUNT,
};

inline constexpr const char *rw_words_motion_classifiers[RW_WORDS_MOTION_COUNT] = {
	"GEO-speed",
	"GEO-heading",
};

/* A track's type by its value: 0 human, 2 transport, anything else unknown. */
inline constexpr const char *rw_words_type[3] = {"HUMAN", "UNKNOWN", "TRANSPORT"};

/* A track's type confidence: 0 tentative, anything else confirmed. */
inline constexpr const char *rw_words_confidence[2] = {"TENTATIVE", "CONFIRM"};

/* A track's target kind by its value: 1 animal, 2 man, 3 vehicle, anything else unknown. */
inline constexpr const char *rw_words_target[4] = {"UNKNOWN", "ANIMAL", "MAN", "VEHICLE"};

/* The type word of a track's type value. */
constexpr const char *rw_words_type_of(uint32_t type)
{
	return type == 0 || type == 2 ? rw_words_type[type] : rw_words_type[1];
}

/* The confidence word of a track's type confidence value. */
constexpr const char *rw_words_confidence_of(uint32_t type_confidence)
{
	return rw_words_confidence[type_confidence == 0 ? 0 : 1];
}

/* The target word of a track's target kind value. */
constexpr const char *rw_words_target_of(uint32_t trg_type)
{
	return trg_type <= 3 ? rw_words_target[trg_type] : rw_words_target[0];
}

#endif
