/*
 * Defines the destructor out of line; the wxString member releases its own text.
 */
#include "events/ClearAutoUsePayload.h"

ClearAutoUsePayload::~ClearAutoUsePayload() = default;
