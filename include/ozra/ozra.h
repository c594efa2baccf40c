/* The whole host contract. */
#ifndef OZRA_OZRA_H
#define OZRA_OZRA_H

#include "ozra/common.h"
#include "ozra/options.h"
#include "ozra/utils.h"
#include "ozra/logger.h"
#include "ozra/str.h"
#include "ozra/vector.h"
#include "ozra/astobj2.h"
#include "ozra/config.h"
#include "ozra/module.h"
#include "ozra/frame.h"
#include "ozra/device.h"
#include "ozra/cli.h"
#include "ozra/discovery.h"
#include "ozra/json.h"
#include "ozra/audit.h"
#include "ozra/netsock.h"
#include "ozra/timeutil.h"

#endif
