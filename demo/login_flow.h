// The login: enrol a password on the first run, then check passwords against it, three tries
// a boot, each after the wait that the failed-attempt counter sets.
#pragma once

void RunLogin();
