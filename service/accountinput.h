#pragma once

#include <QString>

// Checks on what the user types into the account windows before anything is sent.

// True when the whole text has the shape name@domain.tld.
bool isEmailAddress(const QString &text);
