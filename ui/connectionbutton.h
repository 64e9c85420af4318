#pragma once
// THROWAWAY STUB until the connection button branch is merged.
#include <QPushButton>
class ConnectionButton : public QPushButton
{
    Q_OBJECT
public:
    explicit ConnectionButton(QWidget *parent = nullptr);
    void setVisualState(int state);
protected:
    void paintEvent(QPaintEvent *event) override;
private:
    int m_visualState = 0;
};
