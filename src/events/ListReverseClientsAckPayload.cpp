/*
 * Defines the destructor out of line; both strings release their own text.
 */
#include "events/ListReverseClientsAckPayload.h"

ListReverseClientsAckPayload::~ListReverseClientsAckPayload() = default;
