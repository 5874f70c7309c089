// Keeps the command library non-empty while its folders fill up.
namespace morvix::commands {}
