#pragma once

#include <QCoreApplication>
#include <QString>

namespace Ui {
class MainPanel;
}

// The account side of the panel's sidebar: who is signed in, the membership and when it
// ends, and how many nodes the account has. It fills widgets of the panel, which owns
// them; its texts belong to the panel's.
class AccountView
{
    Q_DECLARE_TR_FUNCTIONS(MainPanel)

public:
    explicit AccountView(Ui::MainPanel *ui);

    // What the session store lacks for the panel to be filled, as the warning that asks
    // the user to sign in again; empty when nothing is missing.
    static QString missingData();

    // Shows the account of the session store.
    void show();
    // Back to the look of a panel nobody has signed in to, should the next account have
    // too little for the sidebar to be filled.
    void clear();

private:
    Ui::MainPanel *ui;
};
