/*
 * Compares, splits and joins local paths as sequences of components, so that spare separators make
 * no difference. Components cuts the text into views without copying, and both the prefix test and
 * the ordering step two such walks side by side. Nothing here touches the file system, so "." and
 * ".." are not resolved.
 */
#include "core/overlay/overlay_path.h"

#include "core/util/utf8.h"

#include <compare>

namespace drive {

namespace {

// Walks the components of a path text: a leading "/" yields the root component "/", then every
// non-empty text between separators.
class Components {
public:
    explicit Components(std::string_view path)
        : m_path(path)
    {
    }

    std::optional<std::string_view> next()
    {
        // The position test yields the root once; "//a" gives "/" and then "a".
        if (m_position == 0 && m_path.starts_with('/')) {
            m_position = 1;
            return m_path.substr(0, 1);
        }
        while (m_position < m_path.size() && m_path[m_position] == '/')
            ++m_position;
        if (m_position >= m_path.size())
            return std::nullopt;
        size_t end = m_path.find('/', m_position);
        if (end == std::string_view::npos)
            end = m_path.size();
        auto component = m_path.substr(m_position, end - m_position);
        m_position = end;
        return component;
    }

private:
    std::string_view m_path;
    size_t m_position = 0;
};

std::strong_ordering compare_components(std::string_view a, std::string_view b)
{
    Components left(a);
    Components right(b);
    while (true) {
        auto l = left.next();
        auto r = right.next();
        // The path that ends first sorts first, as "/a" before "/a/b"; if both end together they
        // are equal.
        if (!l || !r)
            return l.has_value() <=> r.has_value();
        // The root component sorts before every name.
        bool l_root = *l == "/";
        bool r_root = *r == "/";
        // The operands are swapped because true is greater than false: for "/a" against "a" this
        // compares false with true and gives less.
        if (l_root != r_root)
            return r_root <=> l_root;
        if (auto order = l->compare(*r); order != 0)
            return order <=> 0;
    }
}

}

std::optional<std::string> overlay_relative_path(std::string_view root_folder, std::string_view absolute_path)
{
    Components folder(root_folder);
    Components path(absolute_path);
    while (auto expected = folder.next()) {
        auto component = path.next();
        if (!component || *component != *expected)
            return std::nullopt;
    }
    std::string relative;
    while (auto component = path.next()) {
        // A "/" can remain here only if the folder text had no components, as with an empty folder
        // and "/a".
        if (*component == "/" || *component == "." || *component == ".." || !is_valid_utf8(*component))
            return std::nullopt;
        if (!relative.empty())
            relative.push_back('/');
        relative += *component;
    }
    return relative;
}

std::string overlay_absolute_path(std::string_view folder, std::string_view relative)
{
    std::string path(folder);
    // The size test keeps the folder "/" from being stripped to nothing.
    while (path.size() > 1 && path.ends_with('/'))
        path.pop_back();
    if (relative.empty())
        return path;
    if (!path.ends_with('/'))
        path.push_back('/');
    path += relative;
    return path;
}

bool same_local_path(std::string_view a, std::string_view b)
{
    return compare_components(a, b) == 0;
}

bool ComponentOrder::operator()(std::string_view a, std::string_view b) const
{
    return compare_components(a, b) < 0;
}


}
