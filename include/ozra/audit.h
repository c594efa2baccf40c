/*
 * Audit-log entries and time-based UUIDs.
 *
 * An entry is a reference-counted host object: ozra_auditentry_alloc2 gives
 * it with one reference; ozra_auditlog_push takes a reference of its own, so
 * the caller drops its own (__ao2_ref -1) after pushing or to discard it.
 */
#ifndef OZRA_AUDIT_H
#define OZRA_AUDIT_H

#include "ozra/common.h"

OZRA_BEGIN_DECLS

enum ozra_audit_source {
	OZRA_AUDIT_SOURCE_CAMERA = 2,
	OZRA_AUDIT_SOURCE_SENSOR = 3,
	OZRA_AUDIT_SOURCE_USER = 4,
	OZRA_AUDIT_SOURCE_ACSG = 5,
	OZRA_AUDIT_SOURCE_ANALYTICS = 6,
	OZRA_AUDIT_SOURCE_INTERNAL = 20000,
	OZRA_AUDIT_SOURCE_CHUNK_ADDED = 20001,
	OZRA_AUDIT_SOURCE_CHUNK_REMOVED = 20002,
};

/* A new entry of a device (objid), source, event code and context, created at created; or NULL. */
struct ozra_auditentry *ozra_auditentry_alloc2(const char *objid, enum ozra_audit_source source,
	int code, const char *context, struct timeval created);

/*
 * Adds a classifier whose value is the JSON text formatted from fmt. Kept in
 * the order added. A text that is not valid JSON is logged as an error and
 * kept as a JSON string. 0, or -1 when out of memory.
 */
int ozra_auditentry_add_classifier2(struct ozra_auditentry *e, const char *name, const char *fmt,
	...) OZRA_PRINTF(3, 4);

/* Adds a witness device. 0 or -1. */
int ozra_auditentry_add_witness(struct ozra_auditentry *e, const char *objid);

/* Asks for a snapshot of a device with a retry count. 0 or -1. */
int ozra_auditentry_add_snapshot_w_retry(struct ozra_auditentry *e, const char *objid, int retry);

/* Hands the entry to the audit log, which takes its own reference. 0 or -1. */
int ozra_auditlog_push(struct ozra_auditentry *e);

/* A version 1 (time-based) UUID for the time tv, released with __ozra_free; or NULL. */
struct ozra_uuid *ozra_uuid_generate_time(struct timeval tv);

/* The time stored in a time-based UUID, to the microsecond: 0, or -1 (not time-based). */
int ozra_uuid_get_time(const struct ozra_uuid *uuid, struct timeval *tv);

/* Text form (36 characters) into buf of size bytes (at least 37); returns buf, or NULL. */
char *ozra_uuid_to_str(const struct ozra_uuid *uuid, char *buf, size_t size);

OZRA_END_DECLS

#endif
