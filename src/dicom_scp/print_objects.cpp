/*
 * Finds and removes print objects by UID and unlinks film boxes from their sessions. Nothing here
 * locks: the print handlers hold the object's mutex around their calls and while they use a
 * pointer from find(). Removing a session passes through film box removal, which drops the image
 * boxes too.
 */
#include "dicom_scp/print_objects.h"

#include <algorithm>

namespace zovik::scp {

DcmDataset* PrintObjects::find(const std::string& uid) {
    if (auto it = image_boxes.find(uid); it != image_boxes.end()) return it->second.set.get();
    if (auto it = film_boxes.find(uid); it != film_boxes.end()) return it->second.set.get();
    if (auto it = sessions.find(uid); it != sessions.end()) return it->second.set.get();
    if (auto it = others.find(uid); it != others.end()) return it->second.get();
    return nullptr;
}

bool PrintObjects::erase_film_box(const std::string& uid) {
    const auto it = film_boxes.find(uid);
    if (it == film_boxes.end()) return false;
    for (const std::string& image_box : it->second.image_boxes) image_boxes.erase(image_box);
    if (auto s = sessions.find(it->second.session); s != sessions.end())
        std::erase(s->second.film_boxes, uid);
    film_boxes.erase(it);
    return true;
}

bool PrintObjects::erase_session(const std::string& uid) {
    const auto it = sessions.find(uid);
    if (it == sessions.end()) return false;
    // The list is moved out and the session erased first, so erase_film_box() finds no session to
    // unlink from and cannot change the list being walked.
    const std::vector<std::string> boxes = std::move(it->second.film_boxes);
    sessions.erase(it);
    for (const std::string& film_box : boxes) erase_film_box(film_box);
    if (last_session == uid) last_session.clear();
    return true;
}

std::size_t PrintObjects::size() const {
    return sessions.size() + film_boxes.size() + image_boxes.size() + others.size();
}

}  // namespace zovik::scp
