// The sheet's text editor: a plain-text editor whose external drops go to the link intake
// instead of being inserted at the drop position. Internal drags and paste stay the editor's.
#pragma once

#include <QPlainTextEdit>
#include <functional>

class QMimeData;

namespace zelto {

class LinksEditor : public QPlainTextEdit {
  Q_OBJECT
 public:
  // Gets the data of an external drop; true when it was taken.
  using DropHandler = std::function<bool(const QMimeData&)>;
  explicit LinksEditor(QWidget* parent = nullptr);
  void setDropHandler(DropHandler handler) { onDrop_ = std::move(handler); }

  // Puts text at the end, as the user's own edit would (one undo step, change signals).
  void setTextAtEnd(const QString& text);

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  bool isExternal(const QDropEvent* e) const;
  DropHandler onDrop_;
};

}  // namespace zelto
