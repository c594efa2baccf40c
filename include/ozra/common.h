/*
 * Basic definitions shared by every header of the host contract.
 *
 * The host and its plug-ins are built separately and meet only in memory, so
 * every record here keeps the exact field order, widths and values that both
 * sides were built with. All headers compile as C11 and as C++20.
 */
#ifndef OZRA_COMMON_H
#define OZRA_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
#define OZRA_BEGIN_DECLS extern "C" {
#define OZRA_END_DECLS }
#else
#define OZRA_BEGIN_DECLS
#define OZRA_END_DECLS
#endif

#define OZRA_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

/* Where a call is made from; every allocation and log line carries it. */
#define OZRA_CALLER __FILE__, __LINE__, __func__

OZRA_BEGIN_DECLS

/* Opaque host types: plug-ins hold them only by pointer. */
struct ozra_module;
struct ozra_category;
struct ozra_comment;
struct ozra_frame;
struct ozra_json;
struct ozra_auditentry;
struct ozra_uuid;
struct ozra_video_decoder;
struct ozra_video_encoder;
struct ao2_container;

OZRA_END_DECLS

#endif
