#pragma once
// The print objects of one association: its film sessions, film boxes and image boxes. They are
// made by its N-CREATEs, changed by its N-SETs and dropped by its N-DELETEs, and all of them go
// with the association when it is released or aborted, so nothing a modality leaves behind
// outlives its connection and no association sees or prints another one's boxes.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zovik::scp {

struct PrintObjects {
    using DatasetPtr = std::unique_ptr<DcmDataset>;

    struct ImageBox {
        DatasetPtr set;
        std::string film_box;  // the film box that created it; empty for one first seen in N-SET
        // True from the N-SET that wrote it as a temp file until the first print that follows:
        // that print finds the file already written and does not write it again.
        bool written_since_print = false;
        // Pixels have been set (film boxes of several images write them at their print).
        bool has_pixels = false;
    };
    struct FilmBox {
        DatasetPtr set;
        std::string session;                   // the film session it belongs to, may be empty
        std::vector<std::string> image_boxes;  // in creation order
        // Films of several images are written whole, once per print; one that was never printed
        // is written when it is deleted or when the association ends.
        bool several_images() const { return image_boxes.size() > 1; }
        bool printed = false;
        std::vector<std::string> annotation_boxes;  // in position order
    };
    struct FilmSession {
        DatasetPtr set;
        std::vector<std::string> film_boxes;  // in creation order
    };

    // Guards the maps. Only this association's requests take it, one at a time, so it never
    // holds up another association.
    std::mutex mutex;
    std::map<std::string, FilmSession> sessions;
    std::map<std::string, FilmBox> film_boxes;
    std::unordered_map<std::string, ImageBox> image_boxes;
    std::map<std::string, DatasetPtr> others;  // other instances, created or first seen in N-SET
    std::string last_session;                  // the session a film box joins when it names none

    // The cached set of any object, or null.
    DcmDataset* find(const std::string& uid);
    // Removes the film box and its image boxes; false when it is not a film box here.
    bool erase_film_box(const std::string& uid);
    // Removes the film session with its film boxes and their image boxes; false when unknown.
    bool erase_session(const std::string& uid);
    // Every object held (sessions, film boxes, image boxes and others).
    std::size_t size() const;
};

}  // namespace zovik::scp
