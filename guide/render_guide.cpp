// qiv-render-guide: turns a user guide written in Markdown (with its pictures)
// into a paginated A4 PDF, using only Qt's text engine (QTextDocument) and
// its PDF writer (QPdfWriter).
//
//   qiv-render-guide --input docs/guide/guide_en.md --output "Guide.pdf"
//                    [--font FAMILY]... [--require-hangul] [--footer TEXT]
//                    [--set NAME=VALUE]...
//
// The Markdown is read as GitHub's dialect; pictures are looked up relative to
// the Markdown file and must exist (write an alt text: the Markdown reader
// drops pictures without one inside tables). "{{NAME}}" in the text is
// replaced by the value given with --set NAME=VALUE. Level-2 headings start a
// new page, so the title block before the first one forms the cover page. Every page but the
// cover carries a footer with the given text and the page number.
//
// Exit status: 0 when the PDF was written, 1 on any error (missing input or
// picture, no font for Korean text when --require-hangul is given, PDF not
// writable), with the reason on standard error.

#include <QAbstractTextDocumentLayout>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QRawFont>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <vector>

namespace {

constexpr int kDpi = 300;               // resolution of the PDF's device units
constexpr double kScreenshotDpi = 190;  // a 1280-pixel screenshot fills the text width
constexpr double kBodyPt = 10.5;
const QColor kAccent(0x1d, 0x3b, 0x53);
const QColor kRule(0xb0, 0xb8, 0xc0);

// Any error ends the program through main(), which writes the reason; the
// PDF is written through a QSaveFile, so a failed run leaves no file behind.
struct Failure {
    QString why;
};

[[noreturn]] void fail(const QString& why) { throw Failure{why}; }

// Lengths of the text layout (margins, borders, padding, picture sizes) are in
// 96-per-inch units that the layout scales to the device; fonts are in points.
double pt_to_px(double pt) { return pt * 96.0 / 72.0; }
double device_to_layout(double device_px) { return device_px * 96.0 / kDpi; }
double pt_to_device(double pt) { return pt * kDpi / 72.0; }

// Calls fn(cursor-over-fragment, format) for each text fragment of the block.
void for_each_fragment(const QTextBlock& block, const std::function<void(QTextCursor&, QTextCharFormat)>& fn) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment frag = it.fragment();
        if (!frag.isValid())
            continue;
        QTextCursor c(block);
        c.setPosition(frag.position());
        c.setPosition(frag.position() + frag.length(), QTextCursor::KeepAnchor);
        fn(c, frag.charFormat());
    }
}

bool block_is_only_image(const QTextBlock& block) {
    bool image = false;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment frag = it.fragment();
        if (frag.charFormat().isImageFormat())
            image = true;
        else if (!frag.text().trimmed().isEmpty())
            return false;
    }
    return image;
}

struct Style {
    QStringList families;
    QString mono = QStringLiteral("DejaVu Sans Mono");
};

QFont body_font(const Style& s) {
    QFont f;
    f.setFamilies(s.families);
    f.setFamily(s.families.value(0));
    f.setPointSizeF(kBodyPt);
    // No ligatures: "fi" drawn as one glyph would be extracted as U+FB01, and
    // a reader searching the PDF for "file" would not find it.
    f.setStyleStrategy(QFont::PreferNoShaping);
    return f;
}

// Loads every picture the text refers to into the document and sizes it to the
// page: screenshots keep their proportions, none is wider than the text or
// taller than about half a page.
void place_images(QTextDocument& doc, const QString& base_dir, double text_w, double page_h) {
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        for_each_fragment(b, [&](QTextCursor& c, QTextCharFormat fmt) {
            if (!fmt.isImageFormat())
                return;
            QTextImageFormat img = fmt.toImageFormat();
            const QString name = img.name();
            const QString path = QUrl(name).isRelative() ? QDir(base_dir).filePath(name) : QUrl(name).toLocalFile();
            QImage picture(path);
            if (picture.isNull())
                fail(QStringLiteral("picture not found or unreadable: %1").arg(path));
            doc.addResource(QTextDocument::ImageResource, QUrl(name), picture);
            // Icons and small dialogs are drawn larger than window shots.
            const double dpi = picture.width() <= 64 ? 110 : picture.width() < 700 ? 140 : kScreenshotDpi;
            const double w = picture.width() * kDpi / dpi;
            const double h = picture.height() * kDpi / dpi;
            const double fit = std::min({1.0, text_w / w, page_h * 0.55 / h});
            img.setWidth(device_to_layout(w * fit));
            img.setHeight(device_to_layout(h * fit));
            c.setCharFormat(img);
        });
    }
}

void style_blocks(QTextDocument& doc, const Style& style) {
    static const double heading_pt[] = {0, 24, 17, 13.5, 11.5, 11, 11};
    bool after_image = false;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        QTextCursor c(b);
        QTextBlockFormat bf = b.blockFormat();
        const int level = bf.headingLevel();
        if (level > 0) {
            for_each_fragment(b, [&](QTextCursor& fc, QTextCharFormat fmt) {
                fmt.clearProperty(QTextFormat::FontSizeAdjustment);
                fmt.setFontPointSize(heading_pt[std::min(level, 6)]);
                fmt.setFontWeight(QFont::Bold);
                fmt.setForeground(kAccent);
                fc.setCharFormat(fmt);
            });
            bf.setTopMargin(pt_to_px(level <= 2 ? 6 : 12));
            bf.setBottomMargin(pt_to_px(level <= 2 ? 10 : 5));
            if (level == 2)
                bf.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
            c.setBlockFormat(bf);
            after_image = false;
            continue;
        }
        const bool in_table = QTextCursor(b).currentTable() != nullptr;
        const bool image = block_is_only_image(b);
        for_each_fragment(b, [&](QTextCursor& fc, QTextCharFormat fmt) {
            if (fmt.isImageFormat())
                return;
            // The Markdown reader marks code (`...`) by giving it a font
            // family of its own; nothing else in the text has one.
            if (fmt.hasProperty(QTextFormat::FontFamily) || fmt.fontFixedPitch()) {
                fmt.setFontFamily(style.mono);
                fmt.setFontFamilies(QStringList{style.mono});
                fmt.setFontFixedPitch(true);
                fmt.setFontPointSize(kBodyPt * 0.9);
                fmt.setBackground(QColor(0xee, 0xf1, 0xf4));
                fc.setCharFormat(fmt);
            }
        });
        bf.setLineHeight(125, QTextBlockFormat::ProportionalHeight);
        if (in_table) {
            after_image = false;
            continue;
        }
        if (image) {
            bf.setAlignment(Qt::AlignHCenter);
            bf.setTopMargin(pt_to_px(6));
            bf.setBottomMargin(pt_to_px(2));
            bf.setLineHeight(100, QTextBlockFormat::ProportionalHeight);
        } else if (after_image) {
            // The caption under a picture.
            bf.setAlignment(Qt::AlignHCenter);
            bf.setBottomMargin(pt_to_px(10));
            for_each_fragment(b, [&](QTextCursor& fc, QTextCharFormat fmt) {
                fmt.setFontPointSize(kBodyPt * 0.9);
                fmt.setForeground(QColor(0x44, 0x4c, 0x55));
                fc.setCharFormat(fmt);
            });
        } else if (!b.textList()) {
            bf.setBottomMargin(pt_to_px(5));
        }
        c.setBlockFormat(bf);
        after_image = image;
    }
}

void style_tables(QTextFrame* frame) {
    for (QTextFrame* child : frame->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(child)) {
            QTextTableFormat tf = table->format();
            tf.setBorder(pt_to_px(0.6));
            tf.setBorderBrush(kRule);
            tf.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
            tf.setCellSpacing(0);
            tf.setCellPadding(pt_to_px(3.5));
            tf.setWidth(QTextLength(QTextLength::PercentageLength, 100));
            tf.setTopMargin(pt_to_px(4));
            tf.setBottomMargin(pt_to_px(8));
            // No repeated header row on the next page: Qt draws it over the
            // text that follows a table ending right at a page edge.
            tf.setHeaderRowCount(0);
            table->setFormat(tf);
            for (int col = 0; col < table->columns(); ++col) {
                QTextTableCell cell = table->cellAt(0, col);
                QTextCharFormat cf = cell.format();
                cf.setBackground(QColor(0xe4, 0xea, 0xef));
                cell.setFormat(cf);
            }
            // The program's icons are light grey for its dark theme: a cell
            // holding only a picture gets the theme's background.
            for (int row = 1; row < table->rows(); ++row) {
                for (int col = 0; col < table->columns(); ++col) {
                    QTextTableCell cell = table->cellAt(row, col);
                    const QTextBlock first = cell.firstCursorPosition().block();
                    if (first == cell.lastCursorPosition().block() && block_is_only_image(first)) {
                        QTextCharFormat cf = cell.format();
                        cf.setBackground(QColor(0x19, 0x23, 0x2d));
                        cell.setFormat(cf);
                        QTextBlockFormat bf = first.blockFormat();
                        bf.setAlignment(Qt::AlignHCenter);
                        QTextCursor(first).setBlockFormat(bf);
                    }
                }
            }
        }
        style_tables(child);
    }
}

// Keeps a heading on the page of the text that follows it, and a picture on
// the page of its caption: when the first line of the next block falls on a
// later page, the heading or picture moves there too.
int page_of_first_line(QTextDocument& doc, const QTextBlock& b, double page_h) {
    const QRectF r = doc.documentLayout()->blockBoundingRect(b);
    double y = r.top();
    if (b.layout() && b.layout()->lineCount() > 0)
        y += b.layout()->lineAt(0).y();
    // The layout moves a line to the next page with fixed-point rounding: a
    // line a hair above the page edge belongs to the next page.
    return int((y + 1.0) / page_h);
}

bool keeps_with_next(const QTextBlock& b) {
    const QTextBlockFormat bf = b.blockFormat();
    if (bf.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore)
        return false;
    if (bf.headingLevel() >= 3)
        return true;
    return block_is_only_image(b) && !QTextCursor(b).currentTable();
}

void set_break_before(const QTextBlock& b, bool on) {
    QTextBlockFormat bf = b.blockFormat();
    bf.setPageBreakPolicy(on ? QTextFormat::PageBreak_AlwaysBefore : QTextFormat::PageBreak_Auto);
    QTextCursor(b).setBlockFormat(bf);
}

void keep_with_next(QTextDocument& doc, double page_h) {
    std::set<int> added;  // blocks that got a page break here
    QTextBlock b = doc.begin();
    while (b.isValid()) {
        const QTextBlock next = b.next();
        if (next.isValid() && keeps_with_next(b) &&
            page_of_first_line(doc, b, page_h) != page_of_first_line(doc, next, page_h)) {
            // b moves to the next page; a break given to `next` before is
            // taken over (a heading above a picture above its caption).
            if (added.erase(next.blockNumber()))
                set_break_before(next, false);
            set_break_before(b, true);
            added.insert(b.blockNumber());
            const QTextBlock prev = b.previous();
            if (prev.isValid() && keeps_with_next(prev)) {
                b = prev;  // that one may now be cut off from b
                continue;
            }
        }
        b = b.next();
    }
}

}  // namespace

int render(QGuiApplication& app);

// True when page `index` of the laid-out document shows nothing: drawn
// small, every pixel stays white.
static bool page_is_blank(QTextDocument& doc, int index, double page_w, double page_h) {
    const double scale = 0.1;
    QImage img(qMax(1, int(page_w * scale)), qMax(1, int(page_h * scale)), QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.scale(scale, scale);
    p.translate(0, -index * page_h);
    p.setClipRect(QRectF(0, index * page_h, page_w, page_h - 3));
    QAbstractTextDocumentLayout::PaintContext ctx;
    ctx.clip = QRectF(0, index * page_h, page_w, page_h);
    ctx.palette.setColor(QPalette::Text, Qt::black);
    doc.documentLayout()->draw(&p, ctx);
    p.end();
    for (int y = 0; y < img.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if ((line[x] & 0xffffff) != 0xffffff) return false;
    }
    return true;
}

int main(int argc, char** argv) {
    // Rendering needs fonts but no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qiv-render-guide"));
    try {
        return render(app);
    } catch (const Failure& f) {
        std::fprintf(stderr, "qiv-render-guide: %s\n", qPrintable(f.why));
        return 1;
    }
}

int render(QGuiApplication& app) {

    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral("Renders a Markdown user guide with its pictures to PDF."));
    cli.addHelpOption();
    QCommandLineOption input({QStringLiteral("i"), QStringLiteral("input")}, QStringLiteral("Markdown file."),
                             QStringLiteral("file"));
    QCommandLineOption output({QStringLiteral("o"), QStringLiteral("output")}, QStringLiteral("PDF file to write."),
                              QStringLiteral("file"));
    QCommandLineOption font(QStringLiteral("font"), QStringLiteral("Font family, by preference (repeatable)."),
                            QStringLiteral("family"));
    QCommandLineOption hangul(QStringLiteral("require-hangul"),
                              QStringLiteral("Fail unless a font for Korean text is installed."));
    QCommandLineOption footer(QStringLiteral("footer"), QStringLiteral("Footer text of every page but the cover."),
                              QStringLiteral("text"));
    QCommandLineOption set(QStringLiteral("set"), QStringLiteral("Replace {{NAME}} by VALUE (repeatable)."),
                           QStringLiteral("NAME=VALUE"));
    cli.addOptions({input, output, font, hangul, footer, set});
    cli.process(app);
    if (!cli.isSet(input) || !cli.isSet(output))
        fail(QStringLiteral("--input and --output are required"));

    const QString in_path = cli.value(input);
    QFile in(in_path);
    if (!in.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1").arg(in_path));
    QString markdown = QString::fromUtf8(in.readAll());
    for (const QString& kv : cli.values(set)) {
        const int eq = kv.indexOf(QLatin1Char('='));
        if (eq <= 0)
            fail(QStringLiteral("--set wants NAME=VALUE, got %1").arg(kv));
        markdown.replace(QStringLiteral("{{%1}}").arg(kv.left(eq)), kv.mid(eq + 1));
    }
    const QRegularExpression leftover(QStringLiteral("\\{\\{[A-Za-z_]+\\}\\}"));
    const auto unset = leftover.match(markdown);
    if (unset.hasMatch())
        fail(QStringLiteral("no value given for %1").arg(unset.captured()));

    Style style;
    style.families = cli.values(font);
    style.families << QStringLiteral("DejaVu Sans");
    const QFont base = body_font(style);
    if (cli.isSet(hangul)) {
        // Without a Hangul font the Korean text would come out as empty boxes.
        const QRawFont raw = QRawFont::fromFont(base, QFontDatabase::Korean);
        const QStringList korean = QFontDatabase().families(QFontDatabase::Korean);
        if (korean.isEmpty() || !raw.isValid() || !raw.supportsCharacter(QChar(0xD55C)))
            fail(QStringLiteral("no font with Hangul is installed (Debian: fonts-noto-cjk)"));
    }

    QSaveFile pdf(cli.value(output));
    if (!pdf.open(QIODevice::WriteOnly))
        fail(QStringLiteral("cannot write %1").arg(cli.value(output)));
    QPdfWriter writer(&pdf);
    writer.setResolution(kDpi);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(20, 18, 20, 14), QPageLayout::Millimeter);
    writer.setCreator(QStringLiteral("qiv-render-guide"));

    const double footer_h = pt_to_device(22);
    const double page_w = writer.width();
    const double page_h = writer.height() - footer_h;

    QTextDocument doc;
    doc.setDefaultFont(base);
    doc.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
    doc.documentLayout()->setPaintDevice(&writer);
    doc.setDocumentMargin(0);
    doc.setPageSize(QSizeF(page_w, page_h));

    style_blocks(doc, style);
    style_tables(doc.rootFrame());
    place_images(doc, QFileInfo(in_path).absolutePath(), page_w, page_h);
    keep_with_next(doc, page_h);

    QString title;
    for (QTextBlock b = doc.begin(); b.isValid() && title.isEmpty(); b = b.next())
        if (b.blockFormat().headingLevel() == 1)
            title = b.text().trimmed();
    writer.setTitle(title);

    QPainter painter;
    if (!painter.begin(&writer))
        fail(QStringLiteral("cannot write %1").arg(cli.value(output)));
    // A table or picture that ends exactly at a page's foot can leave the
    // next page with nothing on it before a heading that starts a page:
    // such pages are left out (and not counted).
    std::vector<int> shown_pages;
    for (int i = 0; i < doc.pageCount(); ++i)
        if (i == 0 || !page_is_blank(doc, i, page_w, page_h)) shown_pages.push_back(i);
    const int pages = static_cast<int>(shown_pages.size());
    QFont foot_font = base;
    foot_font.setPointSizeF(8.5);
    const QString foot_text = cli.value(footer);
    for (int n = 0; n < pages; ++n) {
        const int i = shown_pages[static_cast<size_t>(n)];
        if (n > 0)
            writer.newPage();
        painter.save();
        painter.translate(0, -i * page_h);
        // Pictures and tables that cross a page edge are drawn on both pages;
        // each page shows only its own part.
        // (A picture pushed to the next page may still reach a hair above
        // this page's edge: the bottom three device pixels stay blank.)
        painter.setClipRect(QRectF(0, i * page_h, page_w, page_h - 3));
        QAbstractTextDocumentLayout::PaintContext ctx;
        ctx.clip = QRectF(0, i * page_h, page_w, page_h);
        ctx.palette.setColor(QPalette::Text, Qt::black);
        doc.documentLayout()->draw(&painter, ctx);
        painter.restore();
        if (n == 0)
            continue;  // the cover has no footer
        const double y = page_h + footer_h * 0.35;
        painter.setPen(QPen(kRule, pt_to_device(0.5)));
        painter.drawLine(QPointF(0, y), QPointF(page_w, y));
        painter.setPen(QColor(0x55, 0x5d, 0x66));
        painter.setFont(foot_font);
        const QRectF line(0, y + pt_to_device(3), page_w, footer_h * 0.6);
        painter.drawText(line, Qt::AlignLeft | Qt::AlignTop, foot_text);
        painter.drawText(line, Qt::AlignRight | Qt::AlignTop, QStringLiteral("%1 / %2").arg(n + 1).arg(pages));
    }
    if (!painter.end() || !pdf.commit())
        fail(QStringLiteral("cannot finish %1").arg(cli.value(output)));
    std::printf("%s: %d pages\n", qPrintable(cli.value(output)), pages);
    return 0;
}
