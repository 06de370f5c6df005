/*
 * Gives the record type's destructor its one out-of-line definition.
 */
#include "log/LogItem.h"

LogItem::~LogItem() = default;
