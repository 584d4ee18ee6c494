#include "app/startup.h"

QString defaultMessagePattern()
{
    return QStringLiteral("%{time hh:mm:ss.zzz} %{if-category}%{category}: %{endif}%{message}");
}
