#pragma once

// Helpers shared by the streaming set-up's window automation: finding OBS's
// controls by class and object name, and acting on them as a user would.

#include "streaming-setup.h"

#include <QComboBox>
#include <QDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QString>

namespace streaming {

extern const char *const controlsChangedText;

// One of an OBS window's controls, never null: a missing one means this OBS
// lays out its window differently, and the user has to finish there.
template <typename T> T *control(QDialog *dialog, const char *name)
{
	T *found = dialog ? dialog->findChild<T *>(QString::fromLatin1(name)) : nullptr;
	if (!found)
		fail(controlsChangedText);
	return found;
}

// Types the text and runs the handlers OBS connected to user edits.
void edit(QLineEdit *field, const QString &text);

// The first free name of a provider's own profile, given OBS's profile list
// ("name" of each entry).
QString providerProfileName(const QString &provider, const QJsonArray &profiles);

// A label's rich text as plain text.
QString plain(const QString &text);
// {"id": user-role data, "label": text} of each item; none for a null box.
QJsonArray choices(QComboBox *box);
// Makes the item with that user-role data current, or refuses.
void comboValue(QComboBox *box, const QString &value);

} // namespace streaming
