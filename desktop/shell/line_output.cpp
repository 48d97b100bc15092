/*
 * One lock covers the text, its line feed and the flush, so concurrent callers' lines stay whole.
 */
#include "desktop/shell/line_output.h"

namespace drive {

void LineOutput::write_line(std::string_view line)
{
    std::lock_guard guard(m_lock);
    std::fwrite(line.data(), 1, line.size(), m_stream);
    std::fputc('\n', m_stream);
    std::fflush(m_stream);
}

}
