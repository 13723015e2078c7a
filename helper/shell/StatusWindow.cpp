#include "helper/shell/StatusWindow.h"

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "helper/agent/FileSystemClient.h"
#include "platform/i18n/Language.h"

namespace veldrin::helper {

namespace {

// The translation contexts are named plainly ("StatusWindow", "StatusRow", "HelperStatus") so that
// lupdate and the running program agree on them.
constexpr int kColumnWidth = 420;
constexpr int kPadding = 20;
// The status symbol and the space after it, in front of a row's texts.
constexpr int kSymbolColumn = 18 + 10;

// Derives from the application's font, so a QApplication must exist before the first call.
QFont systemFont(qreal points, QFont::Weight weight = QFont::Normal) {
    QFont f = QApplication::font();
    f.setPointSizeF(points);
    f.setWeight(weight);
    return f;
}

// Takes the label's current text colour at 60 percent opacity instead of a fixed grey, so it suits
// light and dark palettes. The alpha is set, not multiplied: a second call changes nothing.
void useSecondaryColour(QLabel* label) {
    QPalette palette = label->palette();
    QColor secondary = palette.color(QPalette::WindowText);
    secondary.setAlphaF(0.6f);
    palette.setColor(QPalette::WindowText, secondary);
    label->setPalette(palette);
}

// A filled circle with a check mark (ok, green) or an exclamation mark (orange), 16 points high.
QPixmap symbol(bool ok, qreal devicePixelRatio) {
    // Coordinates below are in these 18 units; the circle is inset by 1 on each side, hence 16
    // across. At a device pixel ratio of 2 the pixmap holds 36 by 36 pixels and is still laid out
    // as 18 by 18.
    const int size = 18;
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's content is undefined, so the corners outside the circle must be cleared
    // first.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ok ? QColor(0x34, 0xc7, 0x59) : QColor(0xff, 0x95, 0x00));
    painter.drawEllipse(QRectF(1, 1, size - 2, size - 2));
    QPen pen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (ok) {
        QPainterPath check;
        check.moveTo(5.2, 9.4);
        check.lineTo(8.0, 12.2);
        check.lineTo(12.9, 6.3);
        painter.drawPath(check);
    } else {
        // The round caps add 1 unit at each end, so the bar reaches from 3.8 to 11.2; the point
        // becomes a dot from 12.3 to 14.3, which leaves a gap of 1.1.
        painter.drawLine(QPointF(9, 4.8), QPointF(9, 10.2));
        painter.drawPoint(QPointF(9, 13.3));
    }
    return pixmap;
}

}  // namespace

// Symbol, detail and button stay empty until the first setState(), so the owner has to call it
// before the row is shown. The object names let findChild() and style sheets reach the parts.
StatusRow::StatusRow(const QString& title, QWidget* parent)
    : QWidget(parent),
      symbol_(new QLabel(this)),
      title_(new QLabel(title, this)),
      detail_(new QLabel(this)),
      button_(new QPushButton(this)) {
    symbol_->setObjectName(QStringLiteral("symbol"));
    title_->setObjectName(QStringLiteral("title"));
    detail_->setObjectName(QStringLiteral("detail"));
    button_->setObjectName(QStringLiteral("button"));

    title_->setFont(systemFont(12, QFont::Medium));
    detail_->setFont(systemFont(11));
    detail_->setWordWrap(true);
    useSecondaryColour(detail_);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->addWidget(title_);
    texts->addWidget(detail_);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(symbol_, 0, Qt::AlignTop);
    // The stretch of 1 gives the texts all spare width; symbol and button keep their own size.
    row->addLayout(texts, 1);
    row->addWidget(button_, 0, Qt::AlignTop);

    connect(button_, &QPushButton::clicked, this, &StatusRow::actionTriggered);
}

// Replaces everything variable in the row at once, so nothing of an earlier state remains. The
// symbol is drawn anew with the widget's current pixel ratio.
void StatusRow::setState(bool ok, const QString& detail, const QString& action) {
    ok_ = ok;
    symbol_->setPixmap(symbol(ok, devicePixelRatioF()));
    // The symbol is only a picture; this name is what a screen reader can announce.
    symbol_->setAccessibleName(ok ? QCoreApplication::translate("StatusRow", "In Ordnung")
                                  : QCoreApplication::translate("StatusRow", "Nicht in Ordnung"));
    detail_->setText(detail);
    button_->setText(action);
    button_->setVisible(!action.isEmpty());
}

void StatusRow::setTitle(const QString& title) {
    title_->setText(title);
}

QString StatusRow::title() const {
    return title_->text();
}

QString StatusRow::detail() const {
    return detail_->text();
}

StatusWindow::StatusWindow(HelperStatus::Sources sources, QWidget* parent)
    : QWidget(parent), status_(std::move(sources)) {
    setWindowTitle(QStringLiteral("Veldrin Helper"));
    setWindowIcon(applicationIcon());
    setObjectName(QStringLiteral("main"));

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setPixmap(applicationIcon().pixmap(QSize(48, 48), devicePixelRatioF()));
    icon->setFixedSize(48, 48);

    auto* name = new QLabel(QCoreApplication::translate("StatusWindow", "Veldrin Helper"), this);
    name->setObjectName(QStringLiteral("name"));
    name->setFont(systemFont(15, QFont::DemiBold));
    auto* tagline =
        new QLabel(QCoreApplication::translate("StatusWindow",
                                               "Hängt für Veldrin SFTP-Server als Ordner ein und "
                                               "arbeitet für den Befehl veldrin im Hintergrund."),
                   this);
    tagline->setObjectName(QStringLiteral("tagline"));
    tagline->setFont(systemFont(11));
    tagline->setWordWrap(true);
    useSecondaryColour(tagline);

    auto* headerTexts = new QVBoxLayout;
    headerTexts->setSpacing(2);
    headerTexts->addWidget(name);
    headerTexts->addWidget(tagline);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(icon, 0, Qt::AlignVCenter);
    header->addLayout(headerTexts, 1);

    serviceRow_ =
        new StatusRow(QCoreApplication::translate("StatusWindow", "Hintergrunddienst"), this);
    serviceRow_->setObjectName(QStringLiteral("serviceRow"));
    moduleRow_ = new StatusRow(QCoreApplication::translate("StatusWindow", "SFTP-Laufwerke"), this);
    moduleRow_->setObjectName(QStringLiteral("moduleRow"));

    problem_ = new QLabel(this);
    problem_->setObjectName(QStringLiteral("problem"));
    problem_->setFont(systemFont(11));
    problem_->setWordWrap(true);
    problem_->setTextFormat(Qt::PlainText);
    QPalette red = problem_->palette();
    red.setColor(QPalette::WindowText, QColor(0xd7, 0x00, 0x15));
    problem_->setPalette(red);

    auto* volumesTitle =
        new QLabel(QCoreApplication::translate("StatusWindow", "Eingehängte Volumes"), this);
    volumesTitle->setObjectName(QStringLiteral("volumesTitle"));
    volumesTitle->setFont(systemFont(12, QFont::Medium));
    noVolumes_ = new QLabel(
        QCoreApplication::translate("StatusWindow", "Kein Volume von Veldrin ist eingehängt."),
        this);
    noVolumes_->setObjectName(QStringLiteral("noVolumes"));
    noVolumes_->setFont(systemFont(11));
    useSecondaryColour(noVolumes_);
    volumesBox_ = new QVBoxLayout;
    volumesBox_->setSpacing(10);
    volumesBox_->addWidget(volumesTitle);
    volumesBox_->addWidget(noVolumes_);

    auto* footer =
        new QLabel(QCoreApplication::translate(
                       "StatusWindow",
                       "Der Helper läuft unsichtbar im Hintergrund und wird nur aktiv, "
                       "wenn Veldrin ihn braucht. Dieses Fenster kann geschlossen werden."),
                   this);
    footer->setObjectName(QStringLiteral("footer"));
    footer->setFont(systemFont(10));
    footer->setWordWrap(true);
    useSecondaryColour(footer);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(14);
    column->addLayout(header);
    column->addWidget(serviceRow_);
    column->addWidget(moduleRow_);
    column->addWidget(problem_);
    column->addLayout(volumesBox_);
    column->addWidget(footer);
    setFixedWidth(kColumnWidth + 2 * kPadding);

    // The state lives in files and in the bus's folders that other programs change; reading it
    // is a few file checks, cheap enough to do every second while the window is shown.
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setInterval(kRefreshMilliseconds);
    connect(refreshTimer_, &QTimer::timeout, &status_, &HelperStatus::refresh);

    connect(&status_, &HelperStatus::changed, this, &StatusWindow::render);
    connect(serviceRow_, &StatusRow::actionTriggered, this, &StatusWindow::serviceAction);
    connect(moduleRow_, &StatusRow::actionTriggered, &status_, &HelperStatus::switchModuleOn);
    render();
}

void StatusWindow::render() {
    switch (status_.service()) {
        case ServiceStatus::Enabled:
            serviceRow_->setState(true,
                                  QCoreApplication::translate(
                                      "StatusWindow", "Angemeldet. Veldrin erreicht den Helper."),
                                  {});
            break;
        case ServiceStatus::RequiresApproval:
            serviceRow_->setState(
                false,
                QCoreApplication::translate("StatusWindow",
                                            "Wartet auf die Freigabe durch den Sitzungsbus."),
                QCoreApplication::translate("StatusWindow", "Erneut prüfen"));
            break;
        default:
            serviceRow_->setState(false,
                                  QCoreApplication::translate("StatusWindow", "Nicht angemeldet."),
                                  QCoreApplication::translate("StatusWindow", "Einschalten"));
            break;
    }
    if (status_.moduleEnabled()) {
        moduleRow_->setState(
            true,
            QCoreApplication::translate(
                "StatusWindow", "Veldrin kann SFTP-Server als Ordner einhängen und aushängen."),
            {});
    } else {
        // The module is switched on here, not in a settings pane: the button says what it does.
        moduleRow_->setState(
            false,
            QCoreApplication::translate("StatusWindow",
                                        "Das FUSE-Dateisystem veldrin-sftp einmal einschalten."),
            QCoreApplication::translate("StatusWindow", "Einschalten"));
    }
    QString problem = status_.problem();
    problem_->setText(problem);
    problem_->setVisible(!problem.isEmpty());
    renderVolumes();
    // The width is fixed; the height follows the wrapped texts at that width.
    layout()->activate();
    setFixedHeight(layout()->heightForWidth(width()));
}

void StatusWindow::renderVolumes() {
    const auto& volumes = status_.volumes();
    while (volumeRows_.size() > volumes.size()) {
        delete volumeRows_.back();
        volumeRows_.pop_back();
    }
    while (volumeRows_.size() < volumes.size()) {
        auto* row = new StatusRow(QString(), this);
        row->setObjectName(QStringLiteral("volumeRow"));
        volumesBox_->addWidget(row);
        // Shown now, not later by the layout, so that the height computed below counts it.
        row->show();
        volumeRows_.push_back(row);
    }
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const VolumeState& volume = volumes[i];
        QString state;
        if (!volume.offline) {
            state = QCoreApplication::translate("StatusWindow", "Zustand unbekannt");
        } else if (!*volume.offline) {
            state = QCoreApplication::translate("StatusWindow", "Verbunden");
        } else {
            state = QCoreApplication::translate("StatusWindow", "Server nicht erreichbar seit %1")
                        .arg(QDateTime::fromSecsSinceEpoch(volume.since)
                                 .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        }
        // URLs and paths have no spaces to wrap at: a long one is shortened in the middle, and
        // shown whole in the tooltip.
        const int textWidth = kColumnWidth - kSymbolColumn;
        const QFontMetrics titleMetrics(systemFont(12, QFont::Medium));
        const QFontMetrics detailMetrics(systemFont(11));
        volumeRows_[i]->setTitle(titleMetrics.elidedText(volume.url, Qt::ElideMiddle, textWidth));
        volumeRows_[i]->setToolTip(volume.url + QLatin1Char('\n') + volume.mountPoint);
        volumeRows_[i]->setState(
            volume.offline == false,
            detailMetrics.elidedText(volume.mountPoint, Qt::ElideMiddle, textWidth) +
                QLatin1Char('\n') + state,
            {});
        // A new row's own layout has not been laid out yet: it is, before the window's height
        // is computed from it.
        volumeRows_[i]->layout()->activate();
    }
    noVolumes_->setVisible(volumes.empty());
}

// Reached only from the service row's button, which render() hides while the agent is registered.
void StatusWindow::serviceAction() {
    if (status_.service() == ServiceStatus::RequiresApproval) {
        // Nothing on Linux asks for approval; should it ever, reading the state again is all
        // this window can do.
        status_.refresh();
        return;
    }
    status_.registerAgent();
}

// Runs on every show, but registers only on the first: a registration removed later is not
// silently restored when the window is shown again. The timer starts before the early return,
// since each hide stops it.
void StatusWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshTimer_->start();
    if (appeared_) return;
    appeared_ = true;
    // Registering comes first so that the reading after it already shows the result.
    status_.registerIfNeeded();
    status_.refresh();
}

// Without this the files would be read every second even with no window to show the result.
void StatusWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    refreshTimer_->stop();
}

void StatusWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Coming back to the window (for instance after installing fuse3 in a terminal) shows the
    // new state at once, without waiting for the next reading.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && appeared_)
        status_.refresh();
}

QIcon applicationIcon() {
    return QIcon(QStringLiteral(":/veldrin-helper/dev.veldrin.helper.svg"));
}

// Has to run before the window is built, because the constructor translates its fixed labels only
// once. The translator belongs to the application and so outlives this call, as Qt requires. If
// loading fails, the German texts stay.
void installTranslation(QCoreApplication& app) {
    if (i18n::languageFromEnvironment() != i18n::Language::English) return;
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral(":/i18n/veldrin-helper_en.qm")))
        QCoreApplication::installTranslator(translator);
}

int runStatusWindow(int argc, char** argv) {
    // Qt aborts without a display; a person starting the helper over ssh gets a sentence instead.
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    // QT_QPA_PLATFORM counts too, since it can select a platform that needs no display, such as
    // offscreen. A variable set to an empty string counts as unset.
    if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
        std::fprintf(stderr,
                     "veldrin-helper: no display for the status window (DISPLAY and "
                     "WAYLAND_DISPLAY are not set); see veldrin-helper --help\n");
        return 2;
    }
    // Fonts, pixmaps and widgets need the application object, so it is created before any of them.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Veldrin Helper"));
    QApplication::setDesktopFileName(QStringLiteral("dev.veldrin.helper"));
    QApplication::setWindowIcon(applicationIcon());
    installTranslation(app);
    HelperStatus::Sources sources{AgentService(), agent::FileSystemClient::ownBundleDirectory()};
    // Declared after the application, the window is destroyed before it.
    StatusWindow window(std::move(sources));
    window.show();
    return QApplication::exec();
}

}  // namespace veldrin::helper
