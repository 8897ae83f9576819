// How a firmware upload ended, as one value: the outcome and the text that
// told it. The device library reports the end of an upload as an
// acknowledgement text on its own thread; the window turns that text into a
// firmware_result there and receives the value, queued, on the interface
// thread. The text itself still goes to the log unchanged.
#pragma once

#include <QMetaType>
#include <QString>
#include <optional>
#include <string>

struct firmware_result {
    enum class outcome {
        succeeded,    // the device wrote the image ("[FirmWare] Upload Done.")
        failed,       // the device, or the library for it, reported failure
        device_lost,  // the link to the device went away before an outcome came
    };
    outcome kind = outcome::failed;
    QString text;  // the acknowledgement, or why the device was lost
};

Q_DECLARE_METATYPE(firmware_result)

// The end of an upload that an acknowledgement announces, if it announces
// one. Only the start of the text counts, byte for byte.
inline std::optional<firmware_result> firmware_result_of(const std::string& text) {
    static const char kFail[] = "[FirmWare] FW_Upload_Fail";
    static const char kDone[] = "[FirmWare] Upload Done.";
    if (text.compare(0, sizeof kFail - 1, kFail) == 0)
        return firmware_result{firmware_result::outcome::failed, QString::fromStdString(text)};
    if (text.compare(0, sizeof kDone - 1, kDone) == 0)
        return firmware_result{firmware_result::outcome::succeeded, QString::fromStdString(text)};
    return std::nullopt;
}
