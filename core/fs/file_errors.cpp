/*
 * Gives two local file failures their own error category, so they travel as ordinary Io errors and
 * can still be told apart from errno values.
 */
#include "core/fs/file_errors.h"

namespace drive {

namespace {

// Values start at 1 because an error_code of 0 means no error.
enum class LocalFileError {
    NotRegularFile = 1,
    UnexpectedEnd = 2,
};

class LocalFileCategory final : public std::error_category {
public:
    char const* name() const noexcept override { return "local file"; }
    std::string message(int value) const override
    {
        switch (LocalFileError(value)) {
        case LocalFileError::NotRegularFile:
            return "not a regular file";
        case LocalFileError::UnexpectedEnd:
            return "unexpected end of file";
        }
        return "local file error";
    }
};

bool has_code(CoreError const& error, LocalFileError code)
{
    // Equality covers value and category, so an errno of 1 is not mistaken for NotRegularFile.
    return error.is(CoreError::Kind::Io) && error.io_code() == std::error_code(int(code), local_file_category());
}

}

std::error_category const& local_file_category()
{
    // Categories compare by address, so every code must refer to this one instance.
    static LocalFileCategory const category;
    return category;
}

CoreError not_regular_file_error()
{
    return CoreError::io(std::error_code(int(LocalFileError::NotRegularFile), local_file_category()));
}

bool is_not_regular_file(CoreError const& error) { return has_code(error, LocalFileError::NotRegularFile); }

CoreError unexpected_end_error()
{
    return CoreError::io(std::error_code(int(LocalFileError::UnexpectedEnd), local_file_category()));
}

bool is_unexpected_end(CoreError const& error) { return has_code(error, LocalFileError::UnexpectedEnd); }

}
