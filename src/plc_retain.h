// Internal interface of the retain store beyond its exported functions.
#pragma once

// Waits until every save completed so far is on disk (written and, where the
// device allows, durable). Never called on the PLC thread.
void retain_drain();
