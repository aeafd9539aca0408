// The entry: command line, start-up order, final save.
int main() { return 0; }
