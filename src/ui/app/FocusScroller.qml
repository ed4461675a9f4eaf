import QtQuick

// Keeps the keyboard focus in view: when the focus moves to an item inside `flickable`'s content
// (Tab, Shift+Tab), the flickable scrolls until that item is fully shown.
Item {
    id: scroller
    property Flickable flickable
    property int margin: 16

    function reveal(item) {

        if (!flickable || !item) return
        let inside = false
        for (let p = item; p; p = p.parent) {
            if (p === flickable.contentItem) { inside = true; break }
        }
        if (!inside) return
        const top = item.mapToItem(flickable.contentItem, 0, 0).y
        const bottom = top + item.height
        // A ScrollView leaves its flickable's contentHeight unset (-1): measure the content then.
        const contentHeight = flickable.contentHeight > 0 ? flickable.contentHeight
                                                          : flickable.contentItem.childrenRect.height
        const maxY = Math.max(0, contentHeight - flickable.height)
        if (top < flickable.contentY)
            flickable.contentY = Math.max(0, top - margin)
        else if (bottom > flickable.contentY + flickable.height)
            flickable.contentY = Math.min(maxY, bottom - flickable.height + margin)
    }

    Connections {
        target: scroller.Window.window
        function onActiveFocusItemChanged() { scroller.reveal(scroller.Window.window.activeFocusItem) }
    }
}
