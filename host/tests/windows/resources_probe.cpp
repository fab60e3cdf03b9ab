// An executable that carries the program's resources and nothing else, for the test that reads
// them back as Windows would.
int main() {
    return 0;
}
