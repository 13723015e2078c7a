// The helper's status window: a header, one row for the agent's registration, one for the
// file-system module, the problem line, one row for each of the user's volumes (its URL, mount
// point and whether its server is connected) and a footer. Opening it the first time registers the
// agent; while it is shown it reads the state again every second (a `veldrin module off` in a
// terminal, fuse3 installed meanwhile) and whenever the window becomes active.
#pragma once

#include <QWidget>
#include <vector>

#include "helper/shell/HelperStatus.h"

class QCoreApplication;
class QIcon;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace veldrin::helper {

// One status row: a green or orange symbol, a title over a detail text, and an optional button
// at the trailing edge.
class StatusRow : public QWidget {
    Q_OBJECT

  public:
    StatusRow(const QString& title, QWidget* parent = nullptr);

    // Shows the state; an empty action text hides the button.
    void setState(bool ok, const QString& detail, const QString& action);

    void setTitle(const QString& title);

    bool ok() const { return ok_; }
    QString title() const;
    QString detail() const;
    QPushButton* button() const { return button_; }

  signals:
    void actionTriggered();

  private:
    bool ok_ = false;
    QLabel* symbol_;
    QLabel* title_;
    QLabel* detail_;
    QPushButton* button_;
};

class StatusWindow : public QWidget {
    Q_OBJECT

  public:
    explicit StatusWindow(HelperStatus::Sources sources, QWidget* parent = nullptr);

    HelperStatus& status() { return status_; }
    StatusRow* serviceRow() const { return serviceRow_; }
    StatusRow* moduleRow() const { return moduleRow_; }
    QLabel* problemLabel() const { return problem_; }
    // One row for each volume, in the order of the mount table; the line shown when there is none.
    const std::vector<StatusRow*>& volumeRows() const { return volumeRows_; }
    QLabel* noVolumesLabel() const { return noVolumes_; }

    // How often the state is read while the window is shown.
    static constexpr int kRefreshMilliseconds = 1000;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void render();
    void renderVolumes();
    void serviceAction();

    HelperStatus status_;
    bool appeared_ = false;
    StatusRow* serviceRow_;
    StatusRow* moduleRow_;
    QLabel* problem_;
    QVBoxLayout* volumesBox_;
    std::vector<StatusRow*> volumeRows_;
    QLabel* noVolumes_;
    QTimer* refreshTimer_;
};

// The application's icon (the helper's SVG, built into the program).
QIcon applicationIcon();

// Loads the English texts when the locale asks for English (veldrin's rule: LC_ALL, LC_MESSAGES,
// LANG; C and POSIX count as English). The German texts are the source and need nothing.
void installTranslation(QCoreApplication& app);

// The window mode of the helper: the application, its translation and the window, until the
// window is closed.
int runStatusWindow(int argc, char** argv);

}  // namespace veldrin::helper
