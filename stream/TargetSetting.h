#pragma once
// The settings of a target and of its sink as the target describes them:
// a list of typed entries, each with a name, a range, the current value and,
// for the choice types, a name per value. The operations themselves are
// members of Find (stream/Find.h); this file holds the record they fill and
// the reading of a setting's type.

#include <cstdint>
#include <string>
#include <vector>

#include "stream/Find.h"

namespace VELANTO {

struct Find::TargetSettingInfo {
    // How the host reads the setting (SettingKind).
    int kind = 0;
    std::string name;
    // The current value as text (KIND_TEXT, KIND_CHOICE_TEXT), else empty.
    std::string valueText;
    // One name per value from minimum to maximum (KIND_SWITCH, KIND_CHOICE,
    // KIND_CHOICE_TEXT), else empty.
    std::vector<std::string> choices;
    int value = 0;
    int minimum = 0;
    int maximum = 0;
    int selected = 0;
};

// The host's classes of settings.
enum SettingKind : int {
    KIND_UNKNOWN = 0,      // a type this host does not know
    KIND_TEXT = 1,         // free text
    KIND_NUMBER = 2,       // a number in a range
    KIND_SWITCH = 3,       // off / on
    KIND_CHOICE = 4,       // one of named values
    KIND_CHOICE_TEXT = 5,  // one of named values, shown by the value's text
    KIND_RANGE = 6,        // a number in a range, no names
};

// What the descriptor answer's type code (option1) and range (option2,
// option3) make of a setting: kind, minimum and maximum. Type 2 is the one
// with a signed range and value.
struct SettingType {
    int kind = KIND_UNKNOWN;
    int minimum = 0;
    int maximum = 0;
    bool isSigned = false;
};
SettingType settingType(uint16_t typeCode, uint16_t option2, uint16_t option3);

}  // namespace VELANTO
