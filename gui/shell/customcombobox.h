#pragma once

#include <QComboBox>
#include <QStyledItemDelegate>

class QListView;

// A flat combo box with a picture for its arrow, which lights up under the pointer and
// while the list is open.
class CustomComboBox : public QComboBox
{
    Q_OBJECT

public:
    class CustomItemDelegate : public QStyledItemDelegate
    {
    public:
        using QStyledItemDelegate::QStyledItemDelegate;

        void paint(QPainter *painter, const QStyleOptionViewItem &option,
                   const QModelIndex &index) const override;
        QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    };

    explicit CustomComboBox(QWidget *parent = nullptr);

    void showPopup() override;
    void hidePopup() override;

    // The arrow picture the next repaint draws.
    QString arrowImage() const;

    bool popupVisible = false;
    int popupHeight = 26;
    QListView *listView;

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
