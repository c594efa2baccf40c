/* The layout checks compiled as C11: the table of layout_table.h against the C view of the headers. */
#include <stddef.h>

#include "ozra/ozra.h"

#include "layout_table.h"
#include "layout_test.h"

#define OZRA_LAYOUT_REQUIRES requires

static const struct layout_check checks[] = {
	OZRA_LAYOUT_CHECKS
};

const struct layout_check *ozra_layout_checks_c(size_t *count)
{
	*count = sizeof(checks) / sizeof(checks[0]);
	return checks;
}
