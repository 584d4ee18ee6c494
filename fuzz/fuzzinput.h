#pragma once
// Helpers shared by the fuzz targets: cutting one input into the several values a target needs.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// The input as bytes, without copying.
inline QByteArray fuzzBytes(const uint8_t *data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
}

// The input cut at NUL bytes into texts (UTF-8, replacement characters for the rest).
inline QStringList fuzzTexts(const QByteArray &bytes)
{
    QStringList texts;
    for (const QByteArray &part : bytes.split('\0'))
        texts << QString::fromUtf8(part);
    return texts;
}

// A failed property: say which and end the run, so that the fuzzer keeps the input.
[[noreturn]] void fuzzFail(const char *what);
