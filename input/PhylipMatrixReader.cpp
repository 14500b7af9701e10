#include "input/PhylipMatrixReader.hpp"

int32_t readMatrixSize(const std::string&) { return 0; }
PhylipMatrixReader::PhylipMatrixReader(std::string fileName, int32_t size, bool halfMatrix)
    : size(size), halfMatrix(halfMatrix), fileName(std::move(fileName)) {}
PhylipMatrixReader::PhylipMatrixReader(bool halfMatrix, std::shared_ptr<NameList> names, std::vector<MatrixRow> rows)
    : rows(std::move(rows)), names(std::move(names)), halfMatrix(halfMatrix) {
    size = static_cast<int32_t>(this->rows.size());
}
void PhylipMatrixReader::read() {}
void PhylipMatrixReader::keepLowerTriangle() {}
void writePhylipMatrix(std::ostream&, const NameList&, const std::vector<MatrixRow>&) {}
