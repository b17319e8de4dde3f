/*
 * Reads and writes the settings of a target or of its sink through request/answer exchanges; the
 * two families differ only in their base MessageID, and each message is that base plus 0 to 3.
 * _TargetSetting first asks for the count, then for each setting its descriptor, its value and,
 * for switch and choice kinds, one name per value, using settingType to turn the type code into a
 * kind and range. The set and finale calls each send one id + 2 message and wait for id + 3.
 */
#include "stream/TargetSetting.h"

#include "base/Log.h"
#include "stream/ConnectionBuffer.h"

namespace VELANTO {

// Type codes 1 and 2 both give KIND_NUMBER, but 2 sign-extends the range, so option2 0xFFF6 with
// option3 10 gives -10 .. 10 instead of 65526 .. 10. An unknown code keeps KIND_UNKNOWN with range
// 0 .. 0.
SettingType settingType(uint16_t typeCode, uint16_t option2, uint16_t option3)
{
    SettingType t;
    switch (typeCode) {
    case 4: t.kind = KIND_TEXT; break;
    case 1:
        t.kind = KIND_NUMBER;
        t.minimum = option2;
        t.maximum = option3;
        break;
    case 2:
        t.kind = KIND_NUMBER;
        t.minimum = static_cast<int16_t>(option2);
        t.maximum = static_cast<int16_t>(option3);
        t.isSigned = true;
        break;
    case 3:
        t.kind = KIND_SWITCH;
        t.minimum = 0;
        t.maximum = 1;
        break;
    case 5:
    case 6:
    case 7:
        t.kind = typeCode == 5 ? KIND_CHOICE : typeCode == 6 ? KIND_CHOICE_TEXT : KIND_RANGE;
        t.minimum = option2;
        t.maximum = option3;
        break;
    default: break;
    }
    return t;
}

namespace {

// These are the kinds whose values each get a name fetched in _TargetSetting.
bool hasChoices(int kind) { return kind == KIND_SWITCH || kind == KIND_CHOICE || kind == KIND_CHOICE_TEXT; }

}  // namespace

bool Find::_TargetSetting(MessageID id, ZEFRA::IPAddress target, std::list<TargetSettingInfo>& settings,
                          bool requestVariant)
{
    // On failure the list keeps the settings finished before it. settingsTooLong_ is set only when
    // a bound is hit, so a failed exchange leaves it false.
    settings.clear();
    settingsTooLong_ = false;
    // A peer can announce 65,535 settings of 65,536 choices each and answer
    // every query: without bounds that is gigabytes and hours.
    uint64_t textBytes = 0;
    auto tooLong = [&] {
        settingsTooLong_ = true;
        return false;
    };
    // With TARGETSETTING_REQ (0x30) these are 0x31, 0x32 and 0x33; with SINKSETTING_REQ they are
    // 0x35 to 0x37.
    const MessageID answerId = static_cast<MessageID>(id + 1);
    const MessageID valueId = static_cast<MessageID>(id + 2);
    const MessageID valueAnswerId = static_cast<MessageID>(id + 3);

    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    // A request without options asks for the number of settings, which comes back in option0.
    request.set(id, STATUS_NONE);
    if (!exchange(request, target, answerId, answer) || answer.empty()) return false;
    const uint16_t count = answer.getOption0();
    if (count > SETTINGS_MAX) return tooLong();

    // Settings are numbered from 1 to count, and every answer must echo the number in option0, or
    // the read stops.
    for (uint32_t i = 1; i <= count; ++i) {
        const uint16_t number = static_cast<uint16_t>(i);
        TargetSettingInfo info;

        request.set(id, STATUS_NONE, number, 0, 0, 0);
        if (!exchange(request, target, answerId, answer) || answer.empty() || answer.getOption0() != number)
            return false;
        answer.get_str(info.name);
        textBytes += info.name.size();
        // The descriptor answer carries the name as payload and the type code and range in option1
        // to option3.
        const SettingType type = settingType(answer.getOption1(), answer.getOption2(), answer.getOption3());
        info.kind = type.kind;
        info.minimum = type.minimum;
        info.maximum = type.maximum;

        // Option1 asks for value variant 2 when requestVariant is set, but KIND_CHOICE_TEXT always
        // asks with 0.
        const uint16_t variant = requestVariant && info.kind != KIND_CHOICE_TEXT ? 2 : 0;
        request.set(valueId, STATUS_NONE, number, variant, 0, 0);
        if (!exchange(request, target, valueAnswerId, answer) || answer.empty() || answer.getOption0() != number)
            return false;
        if (info.kind == KIND_TEXT || info.kind == KIND_CHOICE_TEXT) answer.get_str(info.valueText);
        textBytes += info.valueText.size();
        if (textBytes > SETTINGS_TEXT_MAX) return tooLong();
        // Option1 is the value and option3 the selected index; type 2 sign-extends both, so 0xFFFF
        // reads as -1.
        if (type.isSigned) {
            info.value = static_cast<int16_t>(answer.getOption1());
            info.selected = static_cast<int16_t>(answer.getOption3());
        } else {
            info.value = answer.getOption1();
            info.selected = answer.getOption3();
        }

        if (hasChoices(info.kind)) {
            // Rejects a range with more than SETTING_CHOICES_MAX values; for example, minimum 0
            // and maximum 65535 spans 65535. A maximum below the minimum fetches no names.
            if (info.maximum >= info.minimum &&
                static_cast<uint32_t>(info.maximum - info.minimum) >= SETTING_CHOICES_MAX)
                return tooLong();
            for (int v = info.minimum; v <= info.maximum; ++v) {
                // Option1 3 asks for the name of value v, sent in option2 as 16 bits, so -1 goes
                // out as 0xFFFF.
                request.set(valueId, STATUS_NONE, number, 3, static_cast<uint16_t>(v), 0);
                if (!exchange(request, target, valueAnswerId, answer) || answer.empty() ||
                    answer.getOption0() != number)
                    return false;
                std::string choice;
                answer.get_str(choice);
                // A switch whose name comes back empty gets a default name for 0 and 1.
                if (info.kind == KIND_SWITCH && choice.empty()) choice = v == 0 ? "disable" : "enable";
                textBytes += choice.size();
                if (textBytes > SETTINGS_TEXT_MAX) return tooLong();
                info.choices.push_back(std::move(choice));
            }
        }

        // When there is no text value, the name at index selected is used; a selected outside the
        // fetched names gives "unknown".
        if (info.kind == KIND_CHOICE_TEXT && info.valueText.empty()) {
            if (info.selected >= 0 && static_cast<size_t>(info.selected) < info.choices.size())
                info.valueText = info.choices[static_cast<size_t>(info.selected)];
            else
                info.valueText = "unknown";
        }
        settings.push_back(std::move(info));
    }
    return true;
}

bool Find::_setTargetSetting(MessageID id, ZEFRA::IPAddress target, uint16_t index, const std::string& value,
                             uint16_t number)
{
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    // The request sends option1 1 and option2 number, with the text as payload; the number-only
    // call sends an empty text, and the text-only call sends number 0.
    request.set(static_cast<MessageID>(id + 2), STATUS_NONE, index, 1, number, 0);
    // A text too long for one message would reach the target cut short:
    // rather not change the setting at all.
    if (!request.set_str(value)) {
        VZLOG(3, "setting text too long " << static_cast<uint32_t>(value.size()));
        return false;
    }
    // Any non-empty answer with id + 3 counts as success; its content is not checked.
    return exchange(request, target, static_cast<MessageID>(id + 3), answer) && !answer.empty();
}

bool Find::_setTargetSetting(MessageID id, ZEFRA::IPAddress target, uint16_t index, const std::string& value)
{
    return _setTargetSetting(id, target, index, value, 0);
}

bool Find::_setTargetSetting(MessageID id, ZEFRA::IPAddress target, uint16_t index, uint16_t number)
{
    return _setTargetSetting(id, target, index, std::string(), number);
}

bool Find::_TargetSettingFinale(MessageID id, ZEFRA::IPAddress target, bool finaleFlag)
{
    ConnectionBuffer request(getSocket());
    ConnectionBuffer answer(getSocket());
    // Option0 0 lies below every setting number the read uses; option1 is 1 when finaleFlag is
    // set, else 2.
    request.set(static_cast<MessageID>(id + 2), STATUS_NONE, 0, finaleFlag ? 1 : 2, 0, 0);
    return exchange(request, target, static_cast<MessageID>(id + 3), answer) && !answer.empty();
}

// The public calls only pick the base: TARGETSETTING_REQ for the target, SINKSETTING_REQ for the
// sink.
bool Find::TargetSetting(ZEFRA::IPAddress target, std::list<TargetSettingInfo>& settings, bool requestVariant)
{
    return _TargetSetting(TARGETSETTING_REQ, target, settings, requestVariant);
}

bool Find::SinkSetting(ZEFRA::IPAddress target, std::list<TargetSettingInfo>& settings, bool requestVariant)
{
    return _TargetSetting(SINKSETTING_REQ, target, settings, requestVariant);
}

bool Find::setTargetSetting(ZEFRA::IPAddress target, uint16_t index, const std::string& value)
{
    return _setTargetSetting(TARGETSETTING_REQ, target, index, value);
}

bool Find::setTargetSetting(ZEFRA::IPAddress target, uint16_t index, uint16_t number)
{
    return _setTargetSetting(TARGETSETTING_REQ, target, index, number);
}

bool Find::setTargetSetting(ZEFRA::IPAddress target, uint16_t index, const std::string& value, uint16_t number)
{
    return _setTargetSetting(TARGETSETTING_REQ, target, index, value, number);
}

bool Find::setSinkSetting(ZEFRA::IPAddress target, uint16_t index, const std::string& value)
{
    return _setTargetSetting(SINKSETTING_REQ, target, index, value);
}

bool Find::setSinkSetting(ZEFRA::IPAddress target, uint16_t index, uint16_t number)
{
    return _setTargetSetting(SINKSETTING_REQ, target, index, number);
}

bool Find::setSinkSetting(ZEFRA::IPAddress target, uint16_t index, const std::string& value, uint16_t number)
{
    return _setTargetSetting(SINKSETTING_REQ, target, index, value, number);
}

bool Find::TargetSettingFinale(ZEFRA::IPAddress target, bool finaleFlag)
{
    return _TargetSettingFinale(TARGETSETTING_REQ, target, finaleFlag);
}

bool Find::SinkSettingFinale(ZEFRA::IPAddress target, bool finaleFlag)
{
    return _TargetSettingFinale(SINKSETTING_REQ, target, finaleFlag);
}

}  // namespace VELANTO
