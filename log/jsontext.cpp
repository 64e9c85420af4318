#include "log/jsontext.h"

#include <QSet>
#include <QString>
#include <QVector>

namespace {

struct Container
{
    bool isObject = false;
    bool expectingKey = false;
    QSet<QString> keys;
};

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// fromUtf8 turns every broken sequence into the same replacement character and stops at
// a nul byte, so two different names would compare equal here and perhaps not in the
// parser. JSON allows neither in a string.
bool isUtf8(const QByteArray &bytes)
{
    return !bytes.contains('\0') && QString::fromUtf8(bytes).toUtf8() == bytes;
}

// Reads the string starting at the quote `text[*position]` and leaves `*position` on its
// closing quote. Escapes are undone unit by unit, as the parser does; false for text
// that ends inside the string, holds an escape JSON does not know or bytes that are not
// UTF-8.
bool readString(const QByteArray &text, int *position, QString *value)
{
    QByteArray plain;
    QString decoded;
    int i = *position + 1;
    while (i < text.size()) {
        const char c = text.at(i);
        if (c == '"') {
            if (!isUtf8(plain))
                return false;
            decoded += QString::fromUtf8(plain);
            *value = decoded;
            *position = i;
            return true;
        }
        if (c != '\\') {
            plain.append(c);
            ++i;
            continue;
        }
        if (i + 1 >= text.size())
            return false;
        const char escape = text.at(i + 1);
        i += 2;
        char simple = 0;
        switch (escape) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
            if (i + 4 > text.size())
                return false;
            int unit = 0;
            for (int k = 0; k < 4; ++k) {
                const int digit = hexValue(text.at(i + k));
                if (digit < 0)
                    return false;
                unit = unit * 16 + digit;
            }
            i += 4;
            if (!isUtf8(plain))
                return false;
            decoded += QString::fromUtf8(plain);
            plain.clear();
            decoded += QChar(ushort(unit));
            continue;
        }
        default:
            return false;
        }
        plain.append(simple);
    }
    return false;
}

} // namespace

JsonTextCheck checkJsonText(const QByteArray &text)
{
    QVector<Container> stack;
    for (int i = 0; i < text.size(); ++i) {
        switch (text.at(i)) {
        case '{':
            stack.append(Container{true, true, {}});
            break;
        case '[':
            stack.append(Container{false, false, {}});
            break;
        case '}':
        case ']':
            if (stack.isEmpty())
                return JsonTextCheck::Plain;
            stack.removeLast();
            break;
        case ',':
            if (!stack.isEmpty() && stack.last().isObject)
                stack.last().expectingKey = true;
            break;
        case ':':
            if (!stack.isEmpty())
                stack.last().expectingKey = false;
            break;
        case '"': {
            QString value;
            if (!readString(text, &i, &value))
                return JsonTextCheck::UnreadableString;
            if (!stack.isEmpty() && stack.last().isObject && stack.last().expectingKey) {
                QSet<QString> &keys = stack.last().keys;
                if (keys.contains(value))
                    return JsonTextCheck::DuplicateMember;
                keys.insert(value);
            }
            break;
        }
        default:
            break;
        }
    }
    return JsonTextCheck::Plain;
}

QJsonDocument parseJsonText(const QByteArray &text, QJsonParseError *error)
{
    if (checkJsonText(text) != JsonTextCheck::Plain) {
        if (error) {
            error->error = QJsonParseError::IllegalValue;
            error->offset = 0;
        }
        return QJsonDocument();
    }
    return QJsonDocument::fromJson(text, error);
}
