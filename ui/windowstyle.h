#pragma once

class QWidget;

// Gives a window or dialog the client's font and style sheet. Called once in each
// window's construction, right after its widget tree is built.
void applyWindowStyle(QWidget *widget);
